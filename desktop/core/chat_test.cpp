// Chat stream events, the conversation state they build, and the answers
// of a send, as the chat view meets them.
#include <gtest/gtest.h>

#include "desktop/core/chat.hpp"
#include "desktop/core/records/calls.hpp"

namespace {

using namespace varlith::core;

// Indexed by the variant's alternative, so the names must stay in the order ChatEvent lists its
// types.
std::string kind_of(const std::optional<ChatEvent>& ev) {
  if (!ev) return "none";
  static const char* names[] = {"snapshot", "append", "replace", "turn", "reset"};
  return names[ev->index()];
}

TEST(ChatEvents, NamesAndDataDecideTheEvent) {
  struct Case {
    const char* name;
    const char* data;
    const char* kind;
  } cases[] = {
      {"snapshot", R"({"sessionId":"s","messages":[{"id":"a"}]})", "snapshot"},
      {"Snapshot", R"({"sessionId":"s"})", "none"},
      {"ping", "{}", "none"},
      {"turn", "null", "turn"},
      {"turn", R"({"at":null})", "turn"},
      {"turn", R"({"id":"t","state":"working"})", "turn"},
      {"append", R"({"messages":[]})", "append"},
      {"append", "{}", "append"},
      {"append", R"({"messages":[{"role":"user"}]})", "none"},
      {"append", R"({"messages":[{"id":"a","id":"b"}]})", "none"},
      {"append", R"({"messages":[{"id":"a"}],"messages":[]})", "none"},
      {"replace", R"({"messages":[{"id":"a","offset":-1}]})", "replace"},
      {"reset", "{}", "reset"},
      {"reset", R"("rewritten")", "none"},
      {"snapshot", R"({"messages":[{"id":"a","ts":1.5}]})", "none"},
  };
  // kind_of returns a std::string, so the comparison with the const char* goes by text and not by
  // pointer.
  for (const auto& c : cases) EXPECT_EQ(kind_of(decode_chat_event(c.name, c.data)), c.kind) << c.name << " " << c.data;
  auto t = decode_chat_event("turn", R"({"at":null})");
  EXPECT_FALSE(std::get<chat_event::Turn>(*t).turn) << "a turn that does not decode still goes out, carrying none";
}

TEST(ChatEvents, FramesKeepTheirDataAsSent) {
  // The unknown key `id` is skipped. The id given twice inside the data passes here because the
  // data is only sliced out; decoding it is what fails.
  auto f = parse_raw_frame(R"({"id":3,"event":"append","data":{"messages":[{"id":"a","id":"b"}]}})");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->event, "append");
  EXPECT_EQ(f->data, R"({"messages":[{"id":"a","id":"b"}]})");
  EXPECT_EQ(parse_raw_frame(R"({"event":"turn"})")->data, "null");
  // In turn: no JSON at all, no event, the event twice, text after the object, and an array in
  // place of the object.
  for (const char* bad : {"not json", R"({"data":1})", R"({"event":"a","event":"b"})", R"({"event":"a"} x)",
                          R"(["append",{}])"})
    EXPECT_FALSE(parse_raw_frame(bad)) << bad;
}

// Sets just the two fields the state logic orders and matches by, which keeps such messages small
// enough that tests of the count do not meet the byte bound.
chat::Message msg(std::string id, std::int64_t offset) {
  chat::Message m;
  m.id = std::move(id);
  m.offset = offset;
  return m;
}

// Reads the message list and not the index of the same name, so order and repeated ids both show.
std::vector<std::string> ids(const ChatState& s) {
  std::vector<std::string> out;
  for (auto& m : s.messages) out.push_back(m.id);
  return out;
}

chat::Snapshot snap(std::string session, std::vector<chat::Message> ms, bool more, std::optional<std::int64_t> before) {
  chat::Snapshot s;
  s.sessionId = std::move(session);
  s.messages = std::move(ms);
  s.hasMore = more;
  s.before = before;
  return s;
}

TEST(ChatState, AFreshSnapshotKeepsOlderWindowsOfItsSession) {
  ChatState s;
  apply_chat_event(s, chat_event::Snapshot{snap("s1", {msg("m150", 150), msg("m200", 200), msg("m250", 250)}, true, 150)});
  // The window overlaps what is held at m150, which must appear once. It fits whole, so its false
  // and nullopt become the state's hasMore and before.
  merge_older_window(s, snap("s1", {msg("m100", 100), msg("m150", 150)}, false, std::nullopt));
  EXPECT_EQ(ids(s), (std::vector<std::string>{"m100", "m150", "m200", "m250"}));
  EXPECT_FALSE(s.hasMore);

  // m100 and m150 lie below the snapshot's first offset, 200, and stay. m250 lies above it and is
  // not in the snapshot, so it goes.
  apply_chat_event(s, chat_event::Snapshot{snap("s1", {msg("m200", 200), msg("m260", 260)}, true, 200)});
  EXPECT_EQ(ids(s), (std::vector<std::string>{"m100", "m150", "m200", "m260"}));
  EXPECT_FALSE(s.hasMore) << "the older window reaches further back";
  EXPECT_FALSE(s.before);

  // Another window of another session is dropped whole.
  merge_older_window(s, snap("s2", {msg("x", 1)}, true, 1));
  EXPECT_EQ(s.messages.size(), 4u);

  // m260 is known and is replaced where it stands, at position 3; m300 is new and goes to the end.
  apply_chat_event(s, chat_event::Append{{msg("m260", 261), msg("m300", 300)}});
  EXPECT_EQ(ids(s), (std::vector<std::string>{"m100", "m150", "m200", "m260", "m300"}));
  EXPECT_EQ(s.messages[3].offset, 261);

  // Neither id matches s1, so nothing older survives. Each round works on a copy, which leaves `s`
  // as it was for the resets below.
  for (const char* other : {"s2", ""}) {
    ChatState t = s;
    apply_chat_event(t, chat_event::Snapshot{snap(other, {msg("n", 500)}, true, 500)});
    EXPECT_EQ(ids(t), std::vector<std::string>{"n"}) << other;
    EXPECT_TRUE(t.hasMore);
  }

  apply_chat_event(s, chat_event::Reset{"no-transcript"});
  EXPECT_TRUE(s.messages.empty());
  EXPECT_EQ(s.unavailable, "no-transcript");
  EXPECT_TRUE(s.took_snapshot);
  // A reset starts from a new state, so the earlier "no-transcript" must not linger.
  apply_chat_event(s, chat_event::Reset{"rewritten"});
  EXPECT_EQ(s.unavailable, "");

  // The offsets are out of order on purpose: c comes after b and still has to be found. The last
  // check below shows that the bound itself is excluded.
  auto below = messages_before({msg("a", 10), msg("b", 30), msg("c", 20)}, 25);
  ASSERT_EQ(below.size(), 2u);
  EXPECT_EQ(below[0].id, "a");
  EXPECT_EQ(below[1].id, "c");
  EXPECT_TRUE(messages_before({msg("a", 10), msg("b", 30)}, 10).empty());
}

TEST(ChatState, UpsertsByIdAndAResetKeepsWhetherOneWasShown) {
  ChatState s;
  // No snapshot has come yet, so the reset must not make it look as if one had.
  apply_chat_event(s, chat_event::Reset{"no-transcript"});
  EXPECT_FALSE(s.took_snapshot);
  // The id a stands at positions 0 and 2. The index holds 0, so the copy with offset 30 keeps its
  // offset through the updates below.
  apply_chat_event(s, chat_event::Snapshot{snap("s1", {msg("a", 10), msg("b", 20), msg("a", 30)}, false, {})});
  // The first entry of an id is the one an update replaces.
  apply_chat_event(s, chat_event::Append{{msg("a", 11), msg("c", 40)}});
  // Replace goes the same way as Append: c is updated in place, and d, not held yet, is added.
  apply_chat_event(s, chat_event::Replace{{msg("c", 41), msg("d", 50)}});
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b", "a", "c", "d"}));
  EXPECT_EQ(s.messages[0].offset, 11);
  EXPECT_EQ(s.messages[2].offset, 30);
  EXPECT_EQ(s.messages[3].offset, 41);
  // z goes in front and b, already held, is left out, so the later messages move up by one. The
  // append of d then has to find it at 5 instead of 4, which fails if the index was not rebuilt.
  merge_older_window(s, snap("s1", {msg("z", 1), msg("b", 20)}, false, {}));
  apply_chat_event(s, chat_event::Append{{msg("d", 51)}});
  EXPECT_EQ(ids(s), (std::vector<std::string>{"z", "a", "b", "a", "c", "d"}));
  EXPECT_EQ(s.messages[5].offset, 51);
  apply_chat_event(s, chat_event::Reset{"switched"});
  EXPECT_TRUE(s.took_snapshot);
  // The index must have been emptied with the list; a leftover entry for a would point into a list
  // that has no messages.
  apply_chat_event(s, chat_event::Append{{msg("a", 1)}});
  EXPECT_EQ(ids(s), std::vector<std::string>{"a"});
}

// What a conversation holds is bounded in messages and in bytes: the oldest
// go (and can be read again from the first kept one), the newest stays,
// however large it is, and an earlier window comes in only as far as the
// bounds allow, its rest left to be asked for again.
TEST(ChatState, HeldMessagesAndBytesAreBounded) {
  // 20000 and a quarter more make 25000, the largest count that is not trimmed.
  const std::size_t ceiling = kMaxHeldMessages + kMaxHeldMessages / 4;
  ChatState s;
  std::vector<chat::Message> many;
  // 24990 messages leave room for exactly ten more.
  for (std::size_t i = 0; i < ceiling - 10; ++i) many.push_back(msg("m" + std::to_string(i), 1000 + std::int64_t(i)));
  apply_chat_event(s, chat_event::Snapshot{snap("s", std::move(many), true, 1000)});
  ASSERT_EQ(s.messages.size(), ceiling - 10);
  std::vector<chat::Message> page;
  // Offsets run from 100 to 159. The newest ten are e50 to e59, so the next request has to start
  // before offset 150.
  for (int i = 0; i < 60; ++i) page.push_back(msg("e" + std::to_string(i), 100 + i));
  merge_older_window(s, snap("s", std::move(page), true, 100));
  EXPECT_EQ(s.messages.size(), ceiling);
  EXPECT_EQ(s.messages.front().id, "e50") << "the newest ten of the window";
  EXPECT_TRUE(s.hasMore);
  EXPECT_EQ(s.before, 150) << "the rest of the window is asked for again";
  // Ten messages now stand ahead of m0, which moves it from position 0 to 10.
  EXPECT_EQ(s.ids.at("m0"), 10u);

  // Appends past the count: down to the bound, the oldest gone.
  std::vector<chat::Message> more;
  // 25010 messages pass the ceiling, so the oldest 5010 go and 20000 stay.
  for (int i = 0; i < 10; ++i) more.push_back(msg("n" + std::to_string(i), 1'000'000 + i));
  apply_chat_event(s, chat_event::Append{std::move(more)});
  EXPECT_EQ(s.messages.size(), kMaxHeldMessages);
  EXPECT_EQ(s.messages.back().id, "n9");
  EXPECT_EQ(s.before, s.messages.front().offset);

  // Large messages: down to the bytes bound, the newest kept even alone.
  ChatState big;
  // hasMore starts false here, so finding it true at the end shows that trimming set it.
  apply_chat_event(big, chat_event::Snapshot{snap("s", {}, false, std::nullopt)});
  for (int i = 0; i < 6; ++i) {
    auto m = msg("b" + std::to_string(i), 10 * i);
    chat::Block b;
    b.type = "text";
    // Five of these come to just over 40 MiB, so the fifth append trims. Four are still a little
    // over 32 MiB, so b0 and b1 both go; b5 then makes four again, with no second trim.
    b.text.assign(8u << 20, 'x');
    m.blocks.push_back(std::move(b));
    apply_chat_event(big, chat_event::Append{{std::move(m)}});
    EXPECT_LE(big.held_bytes, kMaxHeldBytes + kMaxHeldBytes / 4) << i;
  }
  EXPECT_EQ(big.messages.back().id, "b5");
  EXPECT_LT(big.messages.size(), 6u);
  EXPECT_TRUE(big.hasMore);
  EXPECT_EQ(big.before, big.messages.front().offset);
  // Counts afresh what upserts and trims kept up step by step; the two must agree to the byte.
  std::size_t bytes = 0;
  for (auto& m : big.messages) bytes += message_bytes(m);
  EXPECT_EQ(big.held_bytes, bytes);
  auto huge = msg("h", 100);
  chat::Block b;
  b.type = "text";
  // Over the 40 MiB ceiling on its own, so trimming drops the other messages and then stops at
  // this last one.
  b.text.assign(48u << 20, 'y');
  huge.blocks.push_back(std::move(b));
  apply_chat_event(big, chat_event::Append{{std::move(huge)}});
  ASSERT_EQ(big.messages.size(), 1u);
  EXPECT_EQ(big.messages[0].id, "h");
}

TEST(ChatSend, AnswersByStatusAndBody) {
  // The rows pair a status with a body because both decide: a 200 is never a failure, even without
  // `delivered`, and a messageId that is not a string is left out while the message still counts
  // as delivered.
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* want;  // the outcome in short, or "!" and the failure
  } cases[] = {
      {200, R"({"delivered":"unknown","working":true})", "not_confirmed working"},
      {200, R"({"delivered":true})", "delivered -"},
      {200, R"({"delivered":true,"messageId":7})", "delivered -"},
      {200, R"({"delivered":true,"messageId":"m1"})", "delivered m1"},
      {200, R"({"typed":true})", "not_confirmed idle"},
      {409, R"({"error":"refused","reason":"busy-input","typed":"half a line"})", "refused busy-input|half a line"},
      {409, R"({"error":"Refused"})", "!Refused"},
      {500, "{}", "!HTTP 500"},
      {413, R"({"error":"too long","max":16000})", "!too long"},
      {400, R"({"reason":3,"error":"bad body"})", "!bad body"},
      {400, R"({"reason":null,"error":"bad body"})", "!bad body"},
      {400, R"({"reason":null,"error":7})", "!HTTP 400"},
  };
  for (const auto& c : cases) {
    auto body = answers::parse_json_value(c.body);
    ASSERT_TRUE(body);
    auto r = read_send_answer(c.status, *body);
    // Each outcome is flattened to one string, with "-" for a missing message id, so that a row
    // can state its whole expectation.
    std::string got;
    if (!r) got = "!" + r.error();
    else if (auto* d = std::get_if<send_outcome::Delivered>(&*r)) got = "delivered " + d->messageId.value_or("-");
    else if (auto* n = std::get_if<send_outcome::NotConfirmed>(&*r)) got = n->working ? "not_confirmed working" : "not_confirmed idle";
    else got = "refused " + std::get<send_outcome::Refused>(*r).reason + "|" + std::get<send_outcome::Refused>(*r).typed;
    EXPECT_EQ(got, c.want) << c.status << " " << c.body;
  }
}

TEST(ChatCalls, StreamAddressAndQueryPairs) {
  ApiTarget local{*parse_url("http://127.0.0.1:4321"), TokenAuth{"t"}};
  // The percent sign in the pane is itself encoded, so %3 is sent as %253. Without a subagent the
  // pair is left out.
  EXPECT_EQ(chat_stream_url(local, {"%3", std::nullopt}, 50).text(), "ws://127.0.0.1:4321/api/chat/stream?pane=%253&tail=50");
  ApiTarget remote{*parse_url("https://m.example.net/base"), CookieAuth{"c=1"}};
  // An https base gives wss, and its path /base does not appear in the address.
  EXPECT_EQ(chat_stream_url(remote, {"%3", "a1"}, 5).text(),
            "wss://m.example.net/api/chat/stream?pane=%253&subagent=a1&tail=5");
  // An empty subagent is not the same as none: the pair is sent with an empty value.
  EXPECT_EQ(form_encode(chat_query_pairs({"%3", ""})), "pane=%253&subagent=");
}

}  // namespace
