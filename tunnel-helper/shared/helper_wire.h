#pragma once

#include <cstddef>

// The helper socket's frame format, shared with the app's side of the channel.
//
// Every frame is one compact JSON object on one line (ended by a line feed).
//   request  {"id": <unsigned>, "method": <name>, "params": {...}}
//   reply    {"id": <the request's id>, "result": {...}}
//   notice   {"notice": "workerExited", "sessionID": <text>}   (helper to client, no reply)
// Methods and their parameters and results:
//   "health"          {}
//                     -> {"version": 5, "workerRunning": bool}
//   "prepare"         {"certificate": PEM text, "config": base64 of the bytes}
//                     -> {"document": session document text | null, "error": text | null}
//   "activateNetwork" {}
//                     -> {"success": bool, "error": text | null}
//   "shutdown"        {"recovering": bool}
//                     -> {"success": bool}
// A frame that is not one of these ends the connection, as does the end of the stream.

namespace quil::helper_wire {

// A prepare carries at most 2 MiB of configuration, which base64 grows by a third, plus the
// certificate; anything longer than this is not a frame of ours.
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;

inline constexpr const char* kMethodHealth = "health";
inline constexpr const char* kMethodPrepare = "prepare";
inline constexpr const char* kMethodActivateNetwork = "activateNetwork";
inline constexpr const char* kMethodShutdown = "shutdown";
inline constexpr const char* kNoticeWorkerExited = "workerExited";

}  // namespace quil::helper_wire
