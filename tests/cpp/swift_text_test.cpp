// The text pool the statement records point into, and the decoding of byte lines.
#include <gtest/gtest.h>

#include <string>

#include "swift/text.hpp"

namespace swift = kestrum::swift;
using swift::Text;
using swift::TextView;

TEST(SwiftTextPool, JoinGluesWithoutCopyingWhereItCan) {
  swift::TextPool pool;
  TextView ab = pool.keep(U"ab"), cd = pool.keep(U"cd"), ef = pool.keep(U"ef");
  // cd follows ab directly: the same characters, seen as one text.
  TextView abcd = pool.join(ab, cd);
  EXPECT_EQ(abcd, U"abcd");
  EXPECT_EQ(abcd.data(), ab.data());
  // ef is the last text kept: what is joined to it goes right behind it.
  TextView efab = pool.join(ef, ab);
  EXPECT_EQ(efab, U"efab");
  EXPECT_EQ(efab.data(), ef.data());
  // Anything else is copied; the pieces stay as they were.
  TextView cdab = pool.join(cd, ab);
  EXPECT_EQ(cdab, U"cdab");
  EXPECT_NE(cdab.data(), cd.data());
  EXPECT_EQ(ab, U"ab");
  EXPECT_EQ(cd, U"cd");
  EXPECT_EQ(ef, U"ef");
  // Texts from outside the pool are copied as well; empty sides add nothing.
  Text outside = U"xyz";
  EXPECT_EQ(pool.join(ab, outside), U"abxyz");
  EXPECT_EQ(pool.join(ab, TextView()).data(), ab.data());
  EXPECT_EQ(pool.join(TextView(), cd).data(), cd.data());
  EXPECT_EQ(pool.join(TextView(), TextView()), U"");
}

TEST(SwiftTextPool, TextsStayWhereTheyAreWhileThePoolGrows) {
  swift::TextPool pool;
  std::vector<std::pair<TextView, Text>> kept;
  for (size_t n : {size_t{1}, size_t{1000}, size_t{70000}, size_t{3}, size_t{200000}, size_t{65536}}) {
    Text s(n, static_cast<char32_t>(U'a' + n % 26));
    kept.emplace_back(pool.keep(s), s);
  }
  // A join whose left side ends a full block continues in a new one.
  TextView last = kept.back().first;
  TextView joined = pool.join(last, U"tail");
  EXPECT_EQ(Text(joined), kept.back().second + U"tail");
  for (auto& [view, text] : kept) EXPECT_EQ(view, text);
  // reserve hands out room for a text longer than a block; commit keeps a part of it.
  char32_t* room = pool.reserve(100000);
  std::fill(room, room + 100000, U'z');
  EXPECT_EQ(pool.commit(5), U"zzzzz");
  EXPECT_EQ(pool.keep(U"next"), U"next");
}

TEST(SwiftTextPool, ATextJoinedLineByLineMovesOnlyAsItDoubles) {
  // As the lines of a long continued field are joined: each line lies apart
  // from the text so far, with other texts kept between them. Once long,
  // the text moves only when the room behind it is used up.
  swift::TextPool pool;
  Text expected;
  TextView text;
  int moves = 0;
  for (int i = 0; i < 20000; ++i) {
    Text line = U"line " + Text(1, static_cast<char32_t>(U'a' + i % 26)) + U" of a long field";
    TextView kept = pool.keep(line);
    pool.keep(U"?");  // something else between the lines
    const char32_t* before = text.data();
    text = pool.join(text, kept);
    moves += !text.empty() && before != nullptr && text.data() != before;
    expected += line;
  }
  EXPECT_EQ(text, expected);
  // 440,000 characters: a copy at each line while short, then about ten
  // doublings (a copy at each line would be 20,000 moves).
  EXPECT_LT(moves, 100);
}

TEST(SwiftTextPool, RecycleKeepsTheLiveTextAndHandsTheRestOut) {
  // As a parse that is done with a statement: many texts over several
  // blocks (one longer than a block, one grown by joins), then the line it
  // is at stays and the room of the others is used again.
  swift::TextPool pool;
  std::vector<const char32_t*> seen;
  for (int i = 0; i < 40; ++i) seen.push_back(pool.keep(Text(10000, static_cast<char32_t>(U'a' + i % 26))).data());
  seen.push_back(pool.keep(Text(100000, U'L')).data());
  TextView grown = pool.keep(Text(2000, U'g'));
  pool.keep(U"?");
  grown = pool.join(grown, Text(10, U'h'));
  seen.push_back(grown.data());
  TextView live = pool.keep(U":20:NEXT");
  // More texts behind it, until one starts a block of its own: the line a
  // parse is at need not lie in the block texts are kept in next.
  for (const char32_t* end = live.data() + live.size();;) {
    TextView more = pool.keep(Text(1000, U'f'));
    if (more.data() != end) break;
    end = more.data() + more.size();
  }
  pool.recycle(live);
  EXPECT_EQ(live, U":20:NEXT");
  // New texts land in recycled room and stay as written, the live one too.
  std::vector<std::pair<TextView, Text>> kept;
  bool reused = false;
  for (int i = 0; i < 100; ++i) {
    Text s(i == 30 ? 90000 : 9000, static_cast<char32_t>(U'A' + i % 26));
    TextView v = pool.keep(s);
    for (const char32_t* p : seen) reused |= v.data() == p;
    kept.emplace_back(v, s);
  }
  EXPECT_TRUE(reused);
  for (auto& [view, text] : kept) EXPECT_EQ(view, text);
  EXPECT_EQ(live, U":20:NEXT");
  // Joins after a recycle start their room afresh.
  TextView a = pool.keep(Text(1500, U'x'));
  pool.keep(U"?");
  EXPECT_EQ(Text(pool.join(a, U"yz")), Text(1500, U'x') + U"yz");
}

struct DecodeCase {
  std::string bytes;
  Text text;
};
class SwiftDecodeLine : public testing::TestWithParam<DecodeCase> {};

TEST_P(SwiftDecodeLine, ReadsUtf8ElseLatin1) {
  const DecodeCase& c = GetParam();
  std::u32string out(c.bytes.size(), U'#');
  out.resize(swift::decode_line(c.bytes, out.data()));
  EXPECT_EQ(out, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SwiftDecodeLine,
    testing::Values(DecodeCase{"", U""}, DecodeCase{"plain ascii", U"plain ascii"},
                    DecodeCase{"Gr\xc3\xbc\xc3\x9f"
                               "e",
                               U"Grüße"},
                    DecodeCase{"\xe2\x82\xac 5", U"€ 5"}, DecodeCase{"M\xfcller", U"Müller"},
                    // One byte that is no UTF-8 makes the whole line Latin-1, the valid sequences before it too.
                    DecodeCase{"Gr\xc3\xbc\xdf"
                               "e",
                               U"Gr\u00c3\u00bc\u00dfe"},
                    DecodeCase{"abc\xc3", U"abc\u00c3"}));
