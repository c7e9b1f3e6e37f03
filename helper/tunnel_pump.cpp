/*
 * Builds a tunnel's relay rules for the WebSocket session: which text message ends a side, the
 * refusal for any other message, the piece size and the activity callback.
 */
#include "tunnel_pump.h"

#include "json.h"

namespace {

struct typeOnly {
  std::string type;
  void bind(jsonBinding& b) { b.field("type", type); }
};

}  // namespace

bool isTunnelEnd(std::string_view text) {
  typeOnly m;
  return decodeJSONInto(text, m) && m.type == "end";
}

wsRelayRules tunnelRules(std::string name, std::function<void()> activity) {
  wsRelayRules rules;
  rules.name = std::move(name);
  rules.isEnd = isTunnelEnd;
  rules.refusal = "只接受二进制消息和 {\"type\":\"end\"}";
  rules.endMessage = std::string(tunnelEndMessage);
  rules.activity = std::move(activity);
  rules.piece = tunnelPiece;
  return rules;
}
