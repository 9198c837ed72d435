#pragma once

// The C entry points of the stand-in VPN core. Loaded with dlopen by the app (foreground
// core, plain-text gRPC) and by the helper's core worker (mutual-TLS gRPC). Texts are
// NUL-terminated UTF-8; returned texts belong to the library and stay valid until the next
// call of the same entry point.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the gRPC server on listenAddress ("127.0.0.1:PORT") with the given folders.
// mode 3 with a non-empty secret: the app's in-process core, in plain text, every call carrying
//   the metadata "authorization: Bearer <secret>" (others are refused as UNAUTHENTICATED);
// mode 1 with an empty secret: the privileged worker's core, its session folder given as every
//   folder; mutual TLS, clients registered by AddGrpcClientPublicKey; it does only what the app
//   asks of a worker (other calls, a Start of anything but <folder>/profile.json and options
//   outside the app's option document are refused as PERMISSION_DENIED).
// Answers "" on success, else a short English reason.
__attribute__((visibility("default"))) const char* setup(
    const char* baseDir, const char* workingDir, const char* tempDir, int mode,
    const char* listenAddress, const char* secret, int64_t reserved, uint8_t debug);

// Registers a client certificate: PEM whose label may read "PUBLIC KEY" in place of
// "CERTIFICATE" (the body is still the certificate). Answers "" or a reason.
__attribute__((visibility("default"))) const char* AddGrpcClientPublicKey(const char* pem);

// The TLS server's certificate in PEM form, or NULL when no TLS server runs.
__attribute__((visibility("default"))) const char* GetServerPublicKey(void);

// Stops the gRPC server and whatever the core runs (tunnel device, local proxy).
__attribute__((visibility("default"))) void closeGrpc(int mode);

#ifdef __cplusplus
}
#endif
