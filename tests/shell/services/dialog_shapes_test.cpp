// The dialogs the web interface is not granted (ask, confirm, message, open) cannot be
// reached through the bridge; their argument and answer shapes are checked here.
#include "shell/services/dialog.hpp"

#include <gtest/gtest.h>

namespace dialog_shapes_test {

using namespace quorvane;

using common::Json;

namespace {
// Folds both outcomes into one Json: the prompt arguments on success, the error text as a JSON
// string on failure, so a single EXPECT_EQ can check either.
Json args_of(const char* command, Json body) {
  shell::CallBody b;
  b.json = std::make_shared<const Json>(std::move(body));
  auto r = shell::dialog_prompt_args(command, b);
  return r ? *r : Json(r.error());
}
}  // namespace

TEST(DialogShapes, PromptArguments) {
  // Labels the caller left out come back as explicit nulls, not as missing keys.
  EXPECT_EQ(args_of("confirm", {{"message", "Apagar?"}, {"kind", "warning"}}),
            (Json{{"message", "Apagar?"}, {"title", nullptr}, {"okLabel", nullptr}, {"cancelLabel", nullptr},
                  {"kind", "warning"}}));
  // An unknown kind is refused, not replaced by a default.
  EXPECT_EQ(args_of("ask", {{"message", "x"}, {"kind", "loud"}}),
            "invalid args `kind` for command `ask`: expected \"info\", \"warning\" or \"error\"");
  EXPECT_EQ(args_of("message", Json::object()),
            "invalid args `message` for command `message`: command message missing required key message");
  // The nested options come back flattened, with an empty array for absent filters and false for
  // an absent directory.
  EXPECT_EQ(args_of("open", {{"options", {{"multiple", true}}}}),
            (Json{{"title", nullptr}, {"defaultPath", nullptr}, {"filters", Json::array()}, {"multiple", true},
                  {"directory", false}}));
}

TEST(DialogShapes, Answers) {
  struct Case {
    const char* command;
    Json args;
    Json answer;
    Json expected;  // a string starting with "!" is the error text
  };
  const Json single = {{"multiple", false}}, multiple = {{"multiple", true}};
  // With multiple set, a lone "/a" becomes ["/a"], an empty list becomes null, and one entry
  // without a leading slash refuses the whole list. The save row passes length 4 so that the
  // string keeps its embedded NUL.
  const Case cases[] = {
      {"ask", {}, true, true},
      {"confirm", {}, false, false},
      {"confirm", {}, nullptr, false},
      {"confirm", {}, "yes", "!invalid answer to the confirm dialog"},
      {"message", {}, "whatever", nullptr},
      {"open", single, "/a/b.pdf", "/a/b.pdf"},
      {"open", single, Json::array({"/a"}), "!invalid answer to the open dialog"},
      {"open", multiple, "/a", Json::array({"/a"})},
      {"open", multiple, Json::array({"/a", "/b"}), Json::array({"/a", "/b"})},
      {"open", multiple, Json::array({"/a", "b"}), "!invalid answer to the open dialog"},
      {"open", multiple, Json::array(), nullptr},
      {"save", {}, Json(std::string("/x\0y", 4)), "!invalid answer to the save dialog"},
  };
  for (const auto& c : cases) {
    auto r = shell::dialog_reply(c.command, c.args, c.answer);
    // The is_string test must come first, since get<std::string> throws on expected values such as
    // true or null. The marker is cut off before comparing: "!invalid answer..." is matched as
    // "invalid answer...".
    if (c.expected.is_string() && c.expected.get<std::string>().starts_with("!"))
      EXPECT_EQ(r ? Json(*r) : Json(r.error()), c.expected.get<std::string>().substr(1)) << c.command << c.answer;
    else
      EXPECT_EQ(r ? *r : Json(r.error()), c.expected) << c.command << c.answer;
  }
}

}  // namespace dialog_shapes_test
