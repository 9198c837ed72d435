#pragma once

#include <chrono>
#include <cstddef>

// The helper socket's frame format, shared with the app's side of the channel.
//
// Every frame is one compact JSON object on one line (ended by a line feed).
//   request  {"id": <unsigned>, "method": <name>, "params": {...}}
//   reply    {"id": <the request's id>, "result": {...}}
//   notice   {"notice": "workerExited", "sessionID": <text>}   (helper to client, no reply)
//   notice   {"notice": "ready"}   (helper to client, the first line of an accepted connection)
//   notice   {"notice": "busy"}    (helper to client, in place of the answer to its first call when
//                                   another client holds the helper; the connection then ends)
// A client sends nothing before the ready notice: the helper checks the client's code first,
// and refuses a connection that already carries bytes then, since they may have been written
// before the client's process ran the code the check saw. Every later frame must come from the
// checked process itself (the kernel's per-message credentials say who wrote it).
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
inline constexpr const char* kNoticeReady = "ready";
inline constexpr const char* kNoticeBusy = "busy";

// The helper's time for checking a new client before it sends the ready notice or refuses it.
// A client's first call on a new connection waits for that check as well as for its answer.
inline constexpr std::chrono::milliseconds kClientCheckLimit{5000};

}  // namespace quil::helper_wire
