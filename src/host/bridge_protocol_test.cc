/*
 * Pins the JSON wire format in both directions, without a web view. Calls are parsed from literal
 * texts and checked member by member; answers are compared as whole strings, so key order, spacing
 * and wording count too. A change to the format has to be matched in the page scripts, which read
 * the same keys.
 */
#include "host/bridge_protocol.h"

#include <gtest/gtest.h>

namespace lumora::host {
namespace {

TEST(BridgeProtocolTest, ParsesTheThreeKindsOfCall) {
  auto invoke = parse_bridge_call(R"({"kind":"invoke","command":"cache_stats","args":{"namespace":"n"},"page":"p"})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->operation, BridgeOperation::Invoke);
  EXPECT_EQ(invoke->command, "cache_stats");
  EXPECT_EQ(invoke->args, Json::parse(R"({"namespace":"n"})"));
  EXPECT_EQ(invoke->page, "p");

  // Leaving out args is not an error: the command receives null.
  auto without_args = parse_bridge_call(R"({"kind":"invoke","command":"close_window","page":"p"})");
  ASSERT_TRUE(without_args);
  EXPECT_TRUE(without_args->args.is_null());

  auto listen = parse_bridge_call(R"({"kind":"listen","event":"app_ready","page":"p"})");
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->operation, BridgeOperation::Listen);
  EXPECT_EQ(listen->event, "app_ready");

  auto unlisten = parse_bridge_call(R"({"kind":"unlisten","listener":7,"page":"p"})");
  ASSERT_TRUE(unlisten);
  EXPECT_EQ(unlisten->operation, BridgeOperation::Unlisten);
  EXPECT_EQ(unlisten->listener, 7u);
}

TEST(BridgeProtocolTest, MalformedCallsAreRefusedWithText) {
  // Apart from the first two, which hold no record with fields, these are JSON objects with one
  // thing wrong. The listener -1 fails because ids are read as unsigned.
  for (std::string_view text : {
           "",
           "[]",
           R"({"kind":"invoke","command":"x"})",                       // no page
           R"({"kind":"invoke","page":"p"})",                          // no command
           R"({"kind":"invoke","command":5,"page":"p"})",              // mistyped command
           R"({"kind":"listen","page":"p"})",                          // no event
           R"({"kind":"unlisten","listener":-1,"page":"p"})",          // bad listener
           R"({"kind":"eval","page":"p"})",                            // unknown kind
           R"({"kind":"invoke","kind":"listen","command":"x","page":"p"})",  // duplicate key
       }) {
    auto call = parse_bridge_call(text);
    // Stops at the first text that parses, since reading error() of a call that succeeded would be
    // undefined.
    ASSERT_FALSE(call) << text;
    EXPECT_FALSE(call.error().empty());
  }
}

TEST(BridgeProtocolTest, AnswersCarryValueAppErrorOrText) {
  EXPECT_EQ(encode_answer(Json::object({{"entries", 1}})), R"({"ok":true,"value":{"entries":1}})");
  // A null result still carries its "value" key.
  EXPECT_EQ(encode_answer(Json(nullptr)), R"({"ok":true,"value":null})");
  // Also fixes the message that AppError::of gives for this code, so rewording it breaks this
  // test.
  EXPECT_EQ(encode_answer(std::unexpected(AppError::of(ErrorCode::forbidden_origin))),
            R"({"ok":false,"error":{"code":"forbidden_origin","message":"This page cannot use desktop features."}})");
  EXPECT_EQ(encode_answer(std::unexpected(std::string("missing argument"))),
            R"({"ok":false,"text":"missing argument"})");
}

}  // namespace
}  // namespace lumora::host
