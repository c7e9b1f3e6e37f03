// The byte stream of a tunnel between a client's WebSocket session and a connected target
// socket: binary messages carry the bytes both ways unchanged, the text message
// {"type":"end"} says a side will send no more (half close), the session closes normally when
// both sides have ended and with 1011 and the error's text when either fails. The session's
// relay does the carrying on its event loop; this file holds the tunnel's rules for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "websocket.h"

inline constexpr size_t tunnelPiece = 256 * 1024;
inline constexpr std::string_view tunnelEndMessage = R"({"type":"end"})";

// Whether a text message from the client is the end message: a JSON object whose "type" is
// "end" (other members are ignored).
bool isTunnelEnd(std::string_view text);

// The relay rules of a tunnel to the target `name` (as errors name it); `activity` is called
// for every piece that flows.
wsRelayRules tunnelRules(std::string name, std::function<void()> activity);
