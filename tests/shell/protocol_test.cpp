/*
 * Checks the bridge's message formats and routing without a window or host. One half covers what
 * comes from the page: which calls are routed where, and which messages and dialog options are
 * accepted. The other covers what goes back: reply envelopes, dialog answers, event payloads and
 * the scripts run in the page. Most checks parse the produced JSON again, so they do not depend on
 * key order or spacing.
 */
#include "shell/protocol.hpp"

#include <gtest/gtest.h>

namespace quillet::shell {
namespace {

TEST(ShellProtocol, the_page_may_call_only_its_commands_dialog_and_events) {
  Dispatcher commands;
  for (const char* name : {"inspect_path", "convert_file", "cancel_file"}) {
    commands.add(name, [](const CallArgs&) -> Result<Json> { return Json(nullptr); });
  }
  struct Case {
    const char* cmd;
    Route route;
  };
  // Names must match exactly: another case, a trailing space or an extra letter is refused. The
  // calls the window handles itself are routed without being registered in the dispatcher.
  const Case cases[] = {
      {"inspect_path", Route::kCommand},
      {"convert_file", Route::kCommand},
      {"cancel_file", Route::kCommand},
      {"dialog_open", Route::kDialog},
      {"listen", Route::kListen},
      {"unlisten", Route::kUnlisten},
      {"forget_window", Route::kForgetWindow},
      {"forget_windows", Route::kRefused},
      {"dialog_save", Route::kRefused},
      {"Inspect_path", Route::kRefused},
      {"inspect_path ", Route::kRefused},
      {"emit", Route::kRefused},
      {"", Route::kRefused},
      {"shell_open", Route::kRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(route_for(c.cmd, &commands), c.route) << c.cmd;
  // Before the commands are known only the window's own calls get through.
  EXPECT_EQ(route_for("inspect_path", nullptr), Route::kRefused);
  // A null dispatcher is allowed, and the window's own calls still work with it.
  EXPECT_EQ(route_for("listen", nullptr), Route::kListen);
}

TEST(ShellProtocol, messages_accepted) {
  auto m = parse_bridge_message(R"({"token":"t1","cmd":"inspect_path","args":{"path":"/a.tif"}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->token, "t1");
  EXPECT_EQ(m->cmd, "inspect_path");
  EXPECT_EQ(m->args.value, Json({{"path", "/a.tif"}}));

  // Just `cmd` is required. A missing token becomes an empty string and missing arguments become
  // an empty object, so later code need not handle their absence.
  auto bare = parse_bridge_message(R"({"cmd":"cancel_file"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->token, "");
  EXPECT_TRUE(bare->args.value.is_object());

  // A duplicate inside the arguments stays visible to the command surface.
  auto dup = parse_bridge_message(R"({"token":"t","cmd":"inspect_path","args":{"path":"a","path":"b"}})");
  ASSERT_TRUE(dup);
  // A parsed JSON object keeps one value for a key, so the repeated `path` has to be recorded
  // beside the value to be noticed.
  ASSERT_NE(dup->args.duplicate_in("path"), nullptr);
  EXPECT_EQ(dup->args.duplicate_in("path")->key, "path");
}

TEST(ShellProtocol, messages_refused) {
  // Covers text that is not JSON, JSON that is not an object, and a `cmd` that is missing or not a
  // string.
  for (const char* text : {"", "not json", "[]", R"("inspect_path")", R"({"args":{}})", R"({"cmd":7})",
                           R"({"cmd":null})", R"({"cmd":"x",)"}) {
    EXPECT_FALSE(parse_bridge_message(text)) << text;
  }
}

TEST(ShellProtocol, reply_envelopes_keep_values_as_they_are) {
  EXPECT_EQ(Json::parse(reply_ok(nullptr)), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(Json::parse(reply_ok(Json{{"kind", "mbtiles"}})), Json({{"ok", true}, {"value", {{"kind", "mbtiles"}}}}));
  EXPECT_EQ(Json::parse(reply_error(Json("cancelled"))), Json({{"ok", false}, {"error", "cancelled"}}));
  // Lone bytes that are not UTF-8 in a failure text must not lose the whole reply.
  auto lossy = Json::parse(reply_error(Json(std::string("bad \xff path"))));
  // The byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8; the text around it survives.
  EXPECT_EQ(lossy["error"], "bad \xef\xbf\xbd path");
  EXPECT_NE(refused_text("shell_open").find("`shell_open`"), std::string::npos);
}

TEST(ShellProtocol, dialog_options_accepted) {
  auto page = parse_dialog_options(Json::parse(
      R"({"multiple":true,"filters":[{"name":"Maps","extensions":["tif","tiff","mbtiles","tpk","tpkx"]}],"directory":false,"title":null})"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->multiple);
  EXPECT_FALSE(page->directory);
  // A null title counts as not given and becomes empty, unlike the number that the next test
  // refuses.
  EXPECT_EQ(page->title, "");
  ASSERT_EQ(page->filters.size(), 1u);
  EXPECT_EQ(page->filters[0].name, "Maps");
  EXPECT_EQ(page->filters[0].extensions.size(), 5u);

  auto folder = parse_dialog_options(Json::parse(R"({"directory":true,"multiple":false,"title":"Choose output folder",)"
                                                 R"("defaultPath":"/home/ann/Maps Out"})"));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
  EXPECT_EQ(folder->title, "Choose output folder");
  EXPECT_EQ(folder->default_path, "/home/ann/Maps Out");
  EXPECT_EQ(page->default_path, "");

  auto defaults = parse_dialog_options(Json::object());
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->multiple);
  EXPECT_TRUE(defaults->filters.empty());
}

TEST(ShellProtocol, dialog_options_refused) {
  // Values are not converted: `"yes"` or 1 is no boolean. A filter needs its `extensions`, and
  // those must be strings.
  for (const char* text : {R"([])", R"({"multiple":"yes"})", R"({"directory":1})", R"({"title":5})",
                           R"({"defaultPath":true})", R"({"filters":{}})", R"({"filters":[{"name":"Maps"}]})",
                           R"({"filters":[{"name":"Maps","extensions":[1]}]})", R"({"filters":["tif"]})"}) {
    EXPECT_FALSE(parse_dialog_options(Json::parse(text))) << text;
  }
}

TEST(ShellProtocol, dialog_answers) {
  using Paths = std::optional<std::vector<std::string>>;
  // A cancelled dialog and an empty selection both give null, so the page has one case to handle
  // for nothing chosen.
  EXPECT_EQ(dialog_answer(std::nullopt, true), Json(nullptr));
  EXPECT_EQ(dialog_answer(Paths{std::vector<std::string>{}}, true), Json(nullptr));
  EXPECT_EQ(dialog_answer(Paths{{"/a.tif"}}, false), Json("/a.tif"));
  // The flag decides the shape, not the number of paths: with `multiple` one path is still a list.
  EXPECT_EQ(dialog_answer(Paths{{"/a.tif"}}, true), Json::parse(R"(["/a.tif"])"));
  EXPECT_EQ(dialog_answer(Paths{{"/a.tif", "/b.tif"}}, true), Json::parse(R"(["/a.tif","/b.tif"])"));
}

TEST(ShellProtocol, drag_drop_payloads_carry_paths_only_on_enter_and_drop) {
  const std::vector<std::string> paths{"/a.tif"};
  EXPECT_EQ(drag_drop_payload("enter", paths), Json::parse(R"({"type":"enter","paths":["/a.tif"]})"));
  EXPECT_EQ(drag_drop_payload("drop", {}), Json::parse(R"({"type":"drop","paths":[]})"));
  // `over` and `leave` drop the paths even when the caller passes some, while `drop` keeps the key
  // for an empty list.
  EXPECT_EQ(drag_drop_payload("over", paths), Json::parse(R"({"type":"over"})"));
  EXPECT_EQ(drag_drop_payload("leave", paths), Json::parse(R"({"type":"leave"})"));
}

TEST(ShellProtocol, event_batches_are_plain_ascii_script) {
  // U+2028 is a line separator that is not ASCII, so it must leave as an escape. The quotes and
  // the closing tag check that such text stays inside its string.
  const std::string script =
      event_batch_script({{"convert:progress", Json{{"id", "a\u2028b"}, {"fraction", 0.5}, {"stage", "</script>\"'"}}},
                          {"drag-drop", drag_drop_payload("over", {})}});
  for (unsigned char c : script) ASSERT_LT(c, 0x80) << script;
  // The `&&` makes the script do nothing in a page where the bridge object is not set up yet.
  EXPECT_EQ(script.rfind("window.__QUILLET_IPC__&&", 0), 0u);
}

TEST(ShellProtocol, the_user_script_is_bound_to_its_origin_and_token) {
  // The origin is given in mixed case and must come out in lower case, in quotes like the token.
  const std::string script = user_script("abc123", "APP://LocalHost", "return window.hostPost || null;");
  EXPECT_NE(script.find("\"app://localhost\""), std::string::npos);
  EXPECT_NE(script.find("\"abc123\""), std::string::npos);
  // No placeholder may be left over, or the page would send that text as its token.
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
  // The platform's transport is what the bridge posts through.
  EXPECT_NE(script.find("return window.hostPost || null;"), std::string::npos);
  // Two calls must differ, so a token is not a constant shared between runs of the bridge.
  EXPECT_NE(make_token(), make_token());
  EXPECT_EQ(make_token().size(), 32u);
}

}  // namespace
}  // namespace quillet::shell
