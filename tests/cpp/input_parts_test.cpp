// Work over large input passes a checkpoint at each part of it (an element,
// a run of text, an entry, a zip member, a block, a picture's row, a slice),
// so that a fork or the process's exit waits for one part, not the input.
// Each row runs one step over input of many parts, made outside the count,
// and counts the checkpoints it passes: at least one a part. A step that
// runs through its input in one piece passes a handful.
#include <gtest/gtest.h>
#include <iconv.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/exit_gate.hpp"
#include "core/slices.hpp"
#include "datev/save.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/keys/zip_archive.hpp"
#include "pdf/image_read.hpp"
#include "pix_fixture.hpp"
#include "sepa/camt/input.hpp"
#include "xml/dict.hpp"
#include "xml/document.hpp"
#include "xml/element.hpp"
#include "xml/frozen.hpp"

namespace kestrum {
namespace {

constexpr int kEntries = 3000;  // two elements each

std::string entries(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "<Ntry><Amt Ccy=\"EUR\">" + std::to_string(i) + ".50</Amt></Ntry>\n";
  return out;
}

std::string document(const std::string& prolog, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog + "<Document>" + body + "</Document>";
}

// Nested deeper than libxml2 reads without XML_PARSE_HUGE: refused at the
// end, after the pieces and the whole buffer have both been read up to it.
std::string too_deep() {
  std::string nest;
  for (int i = 0; i < 300; ++i) nest += "<N>";
  return nest;
}

// A step made ready outside the count, and the checkpoints it passes at
// least.
struct Step {
  std::function<void()> run;
  long long at_least;
};

struct Row {
  const char* name;
  Step (*make)();
};

const Row kRows[] = {
    {"tree parse", [] { return Step{[] { xml::Document::parse(document("", entries(kEntries))); }, 2 * kEntries}; }},
    // Read in pieces, then as one buffer for the error's words: both.
    {"refused tree parse",
     [] {
       return Step{[] {
                     EXPECT_THROW(xml::Document::parse(document("", entries(kEntries) + too_deep())),
                                  XMLSyntaxError);
                   },
                   4 * kEntries};
     }},
    // No element between the runs of text: each run passes one.
    {"refused text between comments",
     [] {
       std::string body;
       for (int i = 0; i < kEntries; ++i) body += "text <!-- a comment -->";
       return Step{[body] { EXPECT_THROW(xml::Document::parse(document("", body + too_deep())), XMLSyntaxError); },
                   2 * kEntries};
     }},
    // A document type leaves the frozen reader to the tree, which is copied
    // and freed.
    {"frozen copy of a tree",
     [] {
       return Step{[] { xml::FrozenDocument::parse(document("<!DOCTYPE Document>\n", entries(kEntries))); },
                   2 * 2 * kEntries};
     }},
    {"tree freed",
     [] {
       auto doc = std::make_shared<std::unique_ptr<xml::Document>>(
           std::make_unique<xml::Document>(xml::Document::parse(document("", entries(100 * kEntries)))));
       return Step{[doc] { doc->reset(); }, 2 * 100 * kEntries / 1024};
     }},
    {"element dict",
     [] {
       auto doc = std::make_shared<xml::Document>(xml::Document::parse(document("", entries(kEntries))));
       return Step{[doc] { xml::to_dict(doc->root()); }, 2 * kEntries};
     }},
    {"text encoded by its declaration",
     [] {
       const std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>" +
                                std::string(kSliceSize * 5 / 2, 'x') + "</a>";
       return Step{[text] {
                     std::string storage;
                     xml::encode_declared(text, storage);
                   },
                   3};
     }},
    {"entry details joined",
     [] {
       std::string body;
       for (int i = 0; i < kEntries; ++i) body += "<Ntry><NtryDtls>a</NtryDtls> <NtryDtls>b</NtryDtls></Ntry>";
       return Step{[text = document("", body)] {
                     std::string storage;
                     EXPECT_NE(sepa::join_entry_details(text, false, storage).size(), text.size());
                   },
                   kEntries};
     }},
    {"entry details looked for",
     [] {
       return Step{[text = document("", std::string(kSliceSize * 5 / 2, ' '))] {
                     std::string storage;
                     sepa::join_entry_details(text, false, storage);
                   },
                   2};
     }},
    {"zip members",
     [] {
       datev::FileSet files;
       for (int i = 0; i < kEntries; ++i) files.emplace_back("m" + std::to_string(i), "<a/>");
       return Step{[zip = datev::zip_archive(files)] { ebics::extract_zip(zip); }, kEntries};
     }},
    // Read into pieces of 1, 2 and 4 MiB: a slice at a time all the same.
    {"zip member of megabytes",
     [] {
       datev::FileSet files{{"large", std::string(kSliceSize * 5 - 1, 'x')}};
       return Step{[zip = datev::zip_archive(files)] { ebics::extract_zip(zip); }, 5};
     }},
    // libzip reads a member's data in blocks far smaller than this.
    {"zip archive written",
     [] {
       auto files = std::make_shared<datev::FileSet>(datev::FileSet{{"ED00001", std::string(3 << 20, 'x')}});
       return Step{[files] { datev::zip_archive(*files); }, (3 << 20) / (64 << 10)};
     }},
    // Two pieces of one and a half and one slice, copied into one block.
    {"order data moved",
     [] {
       auto data = std::make_shared<ebics::Inflated>();
       for (size_t size : {kSliceSize * 3 / 2, kSliceSize}) {
         std::span<char> room = data->room(kSliceSize * 3 / 2, UINT64_MAX).first(size);
         std::fill(room.begin(), room.end(), 'x');
         data->wrote(room.size());
       }
       return Step{[data] { data->take(); }, 3};
     }},
    {"PNG rows",
     [] {
       pdf::PixPtr pix(pixCreate(64, 2000, 8));
       return Step{[png = kestrum_test::png_of(pix.get())] { pdf::read_png(png); }, 2000};
     }},
    {"JPEG rows",
     [] {
       pdf::PixPtr pix(pixCreate(64, 2000, 8));
       return Step{[jpeg = kestrum_test::jpeg_of(pix.get())] { pdf::read_jpeg(jpeg); }, 2000};
     }},
};

class InputPartsTest : public ::testing::TestWithParam<Row> {};

TEST_P(InputPartsTest, ACheckpointAtEachPart) {
  const Step step = GetParam().make();
  exit_gate::testing::CheckpointCount count;
  step.run();
  EXPECT_GE(count.passed(), step.at_least);
}

INSTANTIATE_TEST_SUITE_P(LargeInput, InputPartsTest, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// Text encoded a slice at a time is what one conversion of the whole gives,
// also in an encoding that keeps a state from one character to the next.
TEST(InputParts, TextEncodedInSlicesAsInOne) {
  for (const char* encoding : {"UTF-16", "ISO-2022-JP", "ISO-8859-15"}) {
    std::string text = "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?><a>";
    const bool japanese = std::string(encoding) == "ISO-2022-JP";
    while (text.size() < kSliceSize * 5 / 2) text += japanese ? "ab\u65e5\u672c c" : "ab\u20ac c\u00e4 ";
    text += "</a>";
    iconv_t cd = iconv_open(encoding, "UTF-8");
    ASSERT_NE(cd, iconv_t(-1)) << encoding;
    std::string whole(text.size() * 4 + 16, '\0');
    char* in = text.data();
    size_t in_left = text.size();
    char* out = whole.data();
    size_t out_left = whole.size();
    ASSERT_NE(iconv(cd, &in, &in_left, &out, &out_left), size_t(-1)) << encoding;
    iconv_close(cd);
    whole.resize(whole.size() - out_left);
    std::string storage;
    EXPECT_EQ(xml::encode_declared(text, storage), whole) << encoding;
  }
}

}  // namespace
}  // namespace kestrum
