/*
 * Delivers the single answer of a call: the first method here to move the shared phase to
 * kAnswered may use a sink, and later ones return without effect.
 */
#include "shell/loop/call.hpp"

#include "common/json.hpp"
#include "common/text/byte_list.hpp"

namespace quorvane::shell {

const common::Json& CallBody::value() const {
  static const common::Json none;
  return json ? *json : none;
}

void Reply::err(const std::string& text) const { send(false, common::Json(text)); }

void Reply::answer(const std::expected<common::Json, std::string>& result) const {
  if (result) ok(*result);
  else err(result.error());
}

void Reply::expire(const std::string& text) const {
  int phase = kOpen;
  // Succeeds from kOpen only: a reply in kHeld stays with its call, whereas take() would claim it
  // too.
  if (state_ && state_->phase.compare_exchange_strong(phase, kAnswered) && state_->sink)
    state_->sink(false, common::Json(text));
}

void Reply::ok_bytes(std::string_view bytes) const {
  ok_json_text([bytes](std::string& out) { common::append_byte_list(out, bytes); });
}

void Reply::ok_json_text(const ValueWriter& write_value) const {
  if (!take()) return;
  // The writer goes on unrun, so no tree is built.
  if (state_->text) return state_->text(write_value);
  // A channel that takes only trees gets one.
  std::string text;
  write_value(text);
  if (state_->sink) state_->sink(true, common::Json::parse(text));
}

}  // namespace quorvane::shell
