#include "shell/loop/call.hpp"

#include "common/text/byte_list.hpp"

namespace quorvane::shell {

void Reply::ok_bytes(std::string_view bytes) const {
  ok_json_text([bytes](std::string& out) { common::append_byte_list(out, bytes); });
}

void Reply::ok_json_text(const ValueWriter& write_value) const {
  if (!take()) return;
  if (state_->text) return state_->text(write_value);
  // A channel that takes only trees gets one.
  std::string text;
  write_value(text);
  if (state_->sink) state_->sink(true, common::Json::parse(text));
}

}  // namespace quorvane::shell
