/*
 * Checks the on-disk formats of managed files and how damaged input is handled. A ManagedDirectory
 * is wrapped over a raw directory: files written through it get a footer, and their names go into
 * .managed.json, while the raw directory shows or plants the bytes underneath. The footer tests
 * cover layout, damage and version rules; the directory tests cover the list and refused paths.
 * The composite tests cover files made of numbered sections, whose table sits at the end, alone
 * and inside a managed file.
 */
#include "kestrow/files/directory/managed_directory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kestrow/files/directory/composite_file.h"
#include "kestrow/files/directory/footer.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/files/directory/ram_directory.h"
#include "test_support.h"

namespace kestrow::files::directory {
namespace {

using kestrow::testing::bytes_of;
using kestrow::testing::ScratchDir;
using kestrow_common::IoErrorKind;
using Bytes = std::vector<uint8_t>;

// Stops right before the checksum, so each test appends its own number and the closing brace. The
// version is the one the library writes, as the golden test shows.
const std::string kFooterJson =
    R"({"version":{"major":0,"minor":22,"patch":1,"index_format_version":6},"crc":)";

// Copies the host's byte order, which is little-endian as the name says only on such a machine.
Bytes le32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// body + footer text + its length + magic
Bytes with_footer(const Bytes& body, const std::string& footer_text, uint32_t magic = 1337) {
  Bytes out = body;
  out.insert(out.end(), footer_text.begin(), footer_text.end());
  // The length covers the footer text alone, not the 8 bytes of length and magic behind it.
  Bytes len = le32(static_cast<uint32_t>(footer_text.size()));
  out.insert(out.end(), len.begin(), len.end());
  Bytes m = le32(magic);
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// The clone shares its files with d, so a test can keep d and look at or replace the bytes under
// the managed directory.
ManagedDirectory managed_over(const Directory& d) {
  auto m = ManagedDirectory::wrap(d.box_clone());
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_string());
  return std::move(*m);
}

// Reads the list as raw text, so that tests see its exact spelling, including order and the final
// newline.
std::string managed_list(const Directory& raw) {
  auto b = raw.atomic_read(".managed.json");
  return b ? std::string(b->begin(), b->end()) : "<missing>";
}

TEST(FooterTest, GoldenFileOfAnEmptyBodyAndRoundTrip) {
  RamDirectory raw;
  ManagedDirectory dir = managed_over(raw);
  auto w = dir.open_write("empty.idx");
  ASSERT_TRUE(w);
  // Terminating is what writes the footer; a file of no bytes still gets one.
  ASSERT_TRUE(w->terminate_ref());
  // The CRC-32 of no bytes is 0, hence "0}".
  Bytes expected = with_footer({}, kFooterJson + "0}");
  EXPECT_EQ(*raw.atomic_read("empty.idx"), expected);
  // The magic 1337 is 0x0539, stored low byte first.
  EXPECT_EQ(Bytes(expected.end() - 4, expected.end()), (Bytes{0x39, 0x05, 0, 0}));
  auto body = dir.open_read("empty.idx");
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->is_empty());

  auto w2 = dir.open_write("data.idx");
  ASSERT_TRUE(w2->write_all(bytes_of("hello")));
  ASSERT_TRUE(w2->terminate_ref());
  // crc32("hello") as zlib computes it.
  EXPECT_EQ(*raw.atomic_read("data.idx"),
            with_footer(bytes_of("hello"), kFooterJson + "907060870}"));
  EXPECT_EQ(std::string(dir.open_read("data.idx")->read_bytes()->as_string_view()), "hello");
  auto handle = dir.get_file_handle("data.idx");
  ASSERT_TRUE(handle);
  // The handle, like open_read, shows the body without its footer: 5 bytes for "hello".
  EXPECT_EQ((*handle)->len(), 5u);
}

// The footer closes the file, so a later write or a second termination is a programming error and
// throws instead of returning an error.
TEST(FooterTest, WritingAfterTerminationAsserts) {
  FooterProxy proxy(std::make_unique<kestrow_common::VecWriter>());
  ASSERT_TRUE(proxy.terminate_ref());
  EXPECT_THROW((void)proxy.write(bytes_of("x")), kestrow::AssertionFailure);
  EXPECT_THROW((void)proxy.terminate_ref(), kestrow::AssertionFailure);
}

struct ExtractCase {
  const char* name;
  Bytes file;
  IoErrorKind kind;
  std::string message;  // empty: only the kind is checked
};

TEST(FooterTest, DamagedFilesGiveErrors) {
  const std::string ok = kFooterJson + "1}";
  std::string magic_msg =
      "Footer magic byte mismatch. File corrupted or index was created using old an kestrow "
      "version which is not "
      "supported anymore. Please use kestrow 0.15 or above to recreate the index.";
  // The length 60000 is over the limit as well, so getting the magic message proves that the magic
  // is checked before the length.
  Bytes bad_magic_and_len = le32(60000);
  Bytes m = le32(7);
  bad_magic_and_len.insert(bad_magic_and_len.end(), m.begin(), m.end());
  // The file is 8 bytes long, far shorter than the 50001 it claims. InvalidData instead of
  // UnexpectedEof shows that the limit is tested before the file size.
  Bytes len_50001 = le32(50001);
  Bytes mg = le32(1337);
  len_50001.insert(len_50001.end(), mg.begin(), mg.end());
  // The largest footer length accepted. With the first space replaced by 1 the text is valid JSON,
  // a number, but no footer, so it fails on content.
  Bytes exactly_50000 = with_footer({}, std::string(50000, ' '));
  std::memcpy(exactly_50000.data(), "1", 1);
  // The order matters: cases[5] and cases[8] are picked by index below. The 7-byte row ends in a
  // wrong magic yet expects UnexpectedEof, so the size check comes first.
  ExtractCase cases[] = {
      {"3 bytes",
       {1, 2, 3},
       IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"0 bytes",
       {},
       IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=0)."},
      {"7 bytes", {1, 2, 3, 4, 5, 6, 7}, IoErrorKind::UnexpectedEof, ""},
      {"bad magic first", bad_magic_and_len, IoErrorKind::InvalidData, magic_msg},
      {"footer len 50001", len_50001, IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index "
       "was created with "
       "a different & old version of kestrow."},
      {"footer longer than file", with_footer({}, ok), IoErrorKind::UnexpectedEof, ""},
      {"json cut", with_footer({}, kFooterJson), IoErrorKind::UnexpectedEof, ""},
      {"not json", with_footer({}, "nonsense!"), IoErrorKind::InvalidData, ""},
      {"missing crc",
       with_footer({}, R"({"version":{"major":0,"minor":22,"patch":1,"index_format_version":6}})"),
       IoErrorKind::InvalidData, ""},
      {"exactly 50000 is read", exactly_50000, IoErrorKind::InvalidData, ""},
  };
  // "footer longer than file": drop the first byte of the footer text so the length points before
  // the file.
  {
    Bytes& f = cases[5].file;
    f.erase(f.begin());
  }
  for (const auto& c : cases) {
    auto r = Footer::extract_footer(kestrow_common::FileSlice::from_vector(c.file));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    // Rows without a message leave the wording open and fix only the kind.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
  // Row 8, the footer without a checksum: the message must name the field that is absent.
  auto missing = Footer::extract_footer(kestrow_common::FileSlice::from_vector(cases[8].file));
  EXPECT_TRUE(missing.error().message.starts_with("missing field `crc`"))
      << missing.error().message;
  // The footer of exactly 50000 bytes was parsed (the failure is about its content, not its
  // length).
  auto exact = Footer::extract_footer(kestrow_common::FileSlice::from_vector(exactly_50000));
  EXPECT_EQ(exact.error().message.find("Footer seems invalid"), std::string::npos);
}

TEST(FooterTest, EveryCutOfAValidFileFailsCleanly) {
  // The 42 is an arbitrary number; extract_footer reports the stored checksum as it stands.
  Bytes file = with_footer(bytes_of("some body"), kFooterJson + "42}");
  // Stops one short of the full size, since the whole file is valid.
  for (size_t cut = 0; cut < file.size(); ++cut) {
    Bytes prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut));
    auto r = Footer::extract_footer(kestrow_common::FileSlice::from_vector(prefix));
    EXPECT_FALSE(r) << "cut at " << cut;
  }
  // Every single-byte corruption either fails or yields a body no longer than the original.
  for (size_t at = 0; at < file.size(); ++at) {
    Bytes damaged = file;
    // Inverts all eight bits, so the byte is sure to differ from the original.
    damaged[at] ^= 0xFF;
    auto r = Footer::extract_footer(kestrow_common::FileSlice::from_vector(damaged));
    // Success is allowed: damage within the body leaves the footer readable. What must hold is
    // that the body stays within the file.
    if (r) {
      EXPECT_LE(r->second.len(), file.size());
    }
  }
  auto good = Footer::extract_footer(kestrow_common::FileSlice::from_vector(file));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->first.crc, 42u);
  // The length of "some body", with nothing of the footer in it.
  EXPECT_EQ(good->second.len(), 9u);
}

TEST(FooterTest, CutManagedFilesGiveReadErrorsWithThePath) {
  RamDirectory raw;
  ManagedDirectory dir = managed_over(raw);
  auto w = dir.open_write("seg.store");
  ASSERT_TRUE(w && w->write_all(bytes_of("stored documents")) && w->terminate_ref());
  Bytes whole = *raw.atomic_read("seg.store");
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::string name = "cut" + std::to_string(cut);
    // Written through raw, so the piece is stored as it is and does not enter the managed list.
    ASSERT_TRUE(
        raw.atomic_write(name, Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut))));
    auto r = dir.open_read(name);
    ASSERT_FALSE(r) << cut;
    // Looks for the IO variant in particular: a cut file must be reported as a read failure, not
    // as a missing or incompatible one.
    const auto* io = std::get_if<OpenReadError::IoError>(&r.error().value());
    ASSERT_NE(io, nullptr) << cut;
    EXPECT_EQ(io->filepath, Path(name));
  }
  // Left over from the loop above; its 2 bytes are too few even for the magic, which gives the
  // full nested message.
  auto two = dir.open_read("cut2");
  EXPECT_EQ(KestrowError(two.error()).to_string(),
            "Failed to open file for read: 'IoError { io_error: Custom { kind: UnexpectedEof, "
            "error: \"File "
            "corrupted. The file is smaller than 4 bytes (len=2).\" }, filepath: \"cut2\" }'");
}

// The library's format is 6 and it reads 4 to 6; the rows just outside, 3 and 7, are refused.
TEST(FooterTest, FormatVersionCompatibility) {
  RamDirectory raw;
  struct Case {
    uint32_t format;
    bool opens;
  } cases[] = {{3, false}, {4, true}, {5, true}, {6, true}, {7, false}};
  for (const auto& c : cases) {
    std::string name = "v" + std::to_string(c.format);
    // The keys come in another order with an unknown one among them, and both must be accepted.
    // Version 9.23.0 differs from the library's, so the format number alone decides.
    std::string json =
        R"({"crc":5,"extra":[1,2],"version":{"major":9,"minor":23,"patch":0,"index_format_version":)" +
        std::to_string(c.format) + "}}";
    ASSERT_TRUE(raw.atomic_write(name, with_footer(bytes_of("b"), json)));
  }
  // The files were put in place beforehand and are not in any list; opening does not require them
  // to be managed.
  ManagedDirectory dir = managed_over(raw);
  for (const auto& c : cases) {
    auto r = dir.open_read("v" + std::to_string(c.format));
    EXPECT_EQ(r.has_value(), c.opens) << c.format;
    if (!c.opens) {
      // The advice in the message is built from the file's own version, hence 9.23.x.
      ASSERT_TRUE(r.error().is<OpenReadError::IncompatibleIndex>());
      EXPECT_EQ(
          KestrowError(r.error()).to_string(),
          "Failed to open file for read: 'IncompatibleIndex(Library version: 6, index version: " +
              std::to_string(c.format) +
              ". Change kestrow to a version compatible with index format " +
              std::to_string(c.format) + " (e.g. 9.23.x) and rebuild your project.)'");
    }
  }
  // The array form of the footer is read too.
  ASSERT_TRUE(raw.atomic_write("arr", with_footer(bytes_of("b"), "[[0,22,1,5],7]")));
  // Here position gives the meaning: major, minor, patch and format in the inner array, then the
  // checksum.
  EXPECT_TRUE(dir.open_read("arr"));
  ASSERT_TRUE(raw.atomic_write("short", with_footer(bytes_of("b"), "[[0,22,1,5]]")));
  // One element, the version, without the checksum: the array form has no optional parts.
  auto shrt = dir.open_read("short");
  ASSERT_FALSE(shrt);
  EXPECT_NE(KestrowError(shrt.error())
                .to_string()
                .find("invalid length 1, expected struct Footer with 2 elements"),
            std::string::npos);
}

TEST(ManagedDirectoryTest, RecordsWrittenFiles) {
  RamDirectory raw;
  ManagedDirectory dir = managed_over(raw);
  // Registers the name before or along with the content: the list appears with the first managed
  // file.
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
  EXPECT_EQ(managed_list(raw), "[\"meta.json\"]\n");
  EXPECT_EQ(raw.sync_count(), 1u);  // the first registration syncs the folder
  ASSERT_TRUE(dir.atomic_write(".kestrow-writer.lock", bytes_of("")));
  ASSERT_TRUE(dir.atomic_write(".managed.json", bytes_of("[\"meta.json\"]\n")));
  // Neither the lock file nor the list itself was added, because names starting with a dot are not
  // managed.
  EXPECT_EQ(dir.list_managed_files(), (std::set<Path>{"meta.json"}));
  auto w = dir.open_write("a.idx");
  ASSERT_TRUE(w && w->terminate_ref());
  EXPECT_EQ(raw.sync_count(), 1u);  // later ones do not
  // The list is kept sorted, so a.idx comes before meta.json although it was written later.
  EXPECT_EQ(managed_list(raw), "[\"a.idx\",\"meta.json\"]\n");

  // Registering again writes nothing.
  ASSERT_TRUE(raw.atomic_write(".managed.json", bytes_of("[\"a.idx\",\"meta.json\"] \n")));
  ASSERT_TRUE(dir.register_file_as_managed("a.idx"));
  // The space planted before the newline is a marker: rewriting the list would have removed it.
  EXPECT_EQ(managed_list(raw), "[\"a.idx\",\"meta.json\"] \n");

  // A copy shares the set; a new wrap reads it back.
  ManagedDirectory copy = dir;
  ASSERT_TRUE(copy.atomic_write("b.idx", bytes_of("")));
  // The file written through the copy shows up in the original, along with a.idx and meta.json.
  EXPECT_EQ(dir.list_managed_files().size(), 3u);
  EXPECT_EQ(managed_over(raw).list_managed_files(),
            (std::set<Path>{"a.idx", "b.idx", "meta.json"}));
  // Deleting keeps the entry (garbage collection removes it).
  ASSERT_TRUE(dir.delete_file("b.idx"));
  EXPECT_TRUE(dir.list_managed_files().contains("b.idx"));
}

TEST(ManagedDirectoryTest, RegistersAGroupOfFilesTogether) {
  RamDirectory raw;
  ManagedDirectory dir = managed_over(raw);
  // One refused path refuses the group: nothing of it is registered.
  const std::vector<Path> with_bad = {"a.idx", "../outside", "a.pos"};
  // The bad path stands between two good ones, so neither those before it nor those after it may
  // slip in.
  EXPECT_FALSE(dir.register_files_as_managed(with_bad));
  EXPECT_TRUE(dir.list_managed_files().empty());
  // Not even the list file may be created by a refused group.
  EXPECT_FALSE(raw.exists(".managed.json").value());

  // Hidden names are skipped, the others saved in one list; the list's creation syncs the folder.
  const std::vector<Path> group = {"a.pos", ".kestrow-writer.lock", "a.idx", "a.store"};
  ASSERT_TRUE(dir.register_files_as_managed(group));
  // Sorted, though the group was given with a.pos first, and without the lock file.
  EXPECT_EQ(managed_list(raw), "[\"a.idx\",\"a.pos\",\"a.store\"]\n");
  EXPECT_EQ(raw.sync_count(), 1u);

  // A group of known files writes nothing; one new file among them is added.
  ASSERT_TRUE(raw.atomic_write(".managed.json", bytes_of("[\"a.idx\",\"a.pos\",\"a.store\"] \n")));
  ASSERT_TRUE(dir.register_files_as_managed(group));
  // The extra space is the marker again: it survives because nothing was written.
  EXPECT_EQ(managed_list(raw), "[\"a.idx\",\"a.pos\",\"a.store\"] \n");
  const std::vector<Path> grown = {"a.idx", "b.fast"};
  ASSERT_TRUE(dir.register_files_as_managed(grown));
  // Only b.fast is new; the rewrite keeps the older names and drops the marker space.
  EXPECT_EQ(managed_list(raw), "[\"a.idx\",\"a.pos\",\"a.store\",\"b.fast\"]\n");
  // Still 1, since the list file already existed and replacing it needs no further folder sync.
  EXPECT_EQ(raw.sync_count(), 1u);
}

TEST(ManagedDirectoryTest, RefusesPathsOutsideTheFolder) {
  ScratchDir tmp;
  auto raw = *MmapDirectory::open(tmp.path() / ".");
  ManagedDirectory dir = managed_over(raw);
  // Covers climbing out directly, climbing out through a subfolder, an absolute path and a plain
  // subfolder path. Even "a/b" is refused: managed files lie directly in the folder.
  for (const char* bad : {"../outside", "sub/../../x", "/etc/passwd", "a/b"}) {
    EXPECT_FALSE(dir.register_file_as_managed(bad)) << bad;
    EXPECT_FALSE(dir.open_write(bad)) << bad;
    EXPECT_FALSE(dir.atomic_write(bad, bytes_of("x"))) << bad;
    EXPECT_FALSE(dir.delete_file(bad)) << bad;
  }
  EXPECT_TRUE(dir.list_managed_files().empty());

  // A list naming files outside the folder is read without those entries.
  ASSERT_TRUE(raw.atomic_write(".managed.json",
                               bytes_of(R"(["ok.idx","../../victim","/etc/passwd",".hidden"])")));
  // The hidden name is dropped along with the two outside paths, and the one good entry is kept
  // instead of failing the wrap.
  EXPECT_EQ(managed_over(raw).list_managed_files(), (std::set<Path>{"ok.idx"}));
}

TEST(ManagedDirectoryTest, MalformedListFailsToWrap) {
  RamDirectory raw;
  // JSON cut off after a comma. Wrapping has to fail, because an empty list in its place would
  // lose track of the files.
  ASSERT_TRUE(raw.atomic_write(".managed.json", bytes_of("[\"a\",")));
  auto r = ManagedDirectory::wrap(raw.box_clone());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KestrowError::Kind::DataCorruption);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be "
      "deserialized: Error("))
      << r.error().to_string();
  // Valid JSON of the wrong shape, an object instead of an array, fails too.
  ASSERT_TRUE(raw.atomic_write(".managed.json", bytes_of("{\"a\":1}")));
  EXPECT_FALSE(ManagedDirectory::wrap(raw.box_clone()));
  // Invalid UTF-8 is decoded lossily, so the list still reads.
  ASSERT_TRUE(raw.atomic_write(".managed.json", Bytes{'[', '"', 'a', 0xFF, '"', ']'}));
  auto lossy = ManagedDirectory::wrap(raw.box_clone());
  ASSERT_TRUE(lossy);
  // The byte 0xFF turns into the replacement character U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(lossy->list_managed_files(), (std::set<Path>{"a\xEF\xBF\xBD"}));
}

TEST(CompositeFileTest, GoldenLayouts) {
  {
    // A plain pointer to the writer that w takes over; it can be read only while w is in scope.
    kestrow_common::VecWriter* out = nullptr;
    auto owned = std::make_unique<kestrow_common::VecWriter>();
    out = owned.get();
    CompositeWrite<std::unique_ptr<kestrow_common::VecWriter>> w(std::move(owned));
    ASSERT_TRUE(std::move(w).close());
    // No sections: the table is the single byte 0x80, a variable-length 0 whose high bit marks its
    // last byte, followed by the table's length, 1, in four bytes.
    EXPECT_EQ(out->bytes(), (Bytes{0x80, 0x01, 0x00, 0x00, 0x00}));
  }
  auto owned = std::make_unique<kestrow_common::VecWriter>();
  auto* out = owned.get();
  CompositeWrite<std::unique_ptr<kestrow_common::VecWriter>> w(std::move(owned));
  ASSERT_TRUE(w.for_field(3).write_all(Bytes(10, 0xAB)));
  // for_field(3) already opened section 0 of field 3, and a section may be started once.
  EXPECT_THROW(w.start_section(3, 0), kestrow::AssertionFailure);
  ASSERT_TRUE(std::move(w).close());
  Bytes expected(10, 0xAB);
  // After the data comes the table: 0x81 is a count of 1, 03 00 00 00 is the field, and each 0x80
  // is a zero. That makes 7 bytes, which the final 07 00 00 00 states.
  for (uint8_t b : {0x81, 0x80, 0x03, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0x00})
    expected.push_back(b);
  EXPECT_EQ(out->bytes(), expected);

  auto file = CompositeFile::open(kestrow_common::FileSlice::from_vector(out->bytes()));
  ASSERT_TRUE(file);
  auto section = file->open_read_with_idx(3, 0);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->read_bytes()->to_vector(), Bytes(10, 0xAB));
  // An index that was not written gives no section, as opposed to an empty one.
  EXPECT_FALSE(file->open_read_with_idx(3, 1));
}

TEST(CompositeFileTest, SectionsThroughTheManagedDirectory) {
  RamDirectory raw;
  ManagedDirectory dir = managed_over(raw);
  {
    auto ptr = dir.open_write("seg.pos");
    ASSERT_TRUE(ptr);
    CompositeWrite<> w(std::move(*ptr));
    ASSERT_TRUE(w.start_section(1, 0).write_all(bytes_of("first")));
    // An empty section is recorded like the others; it starts at offset 5, the same place as the
    // one after it.
    ASSERT_TRUE(w.start_section(1, 1).write_all(bytes_of("")));
    ASSERT_TRUE(w.start_section(7, 0).write_all(bytes_of("third!")));
    // Closing must terminate the underlying writer as well: without the footer, open_read below
    // would fail.
    ASSERT_TRUE(std::move(w).close());
  }
  auto body = dir.open_read("seg.pos");
  ASSERT_TRUE(body);
  auto file = CompositeFile::open(*body);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->num_sections(), 3u);
  // open_read(field) is short for section index 0.
  EXPECT_EQ(file->open_read(1)->read_bytes()->as_string_view(), "first");
  EXPECT_TRUE(file->open_read_with_idx(1, 1)->is_empty());
  EXPECT_EQ(file->open_read(7)->read_bytes()->as_string_view(), "third!");
}

TEST(CompositeFileTest, EveryCutOrCorruptionFailsCleanly) {
  auto owned = std::make_unique<kestrow_common::VecWriter>();
  auto* out = owned.get();
  CompositeWrite<std::unique_ptr<kestrow_common::VecWriter>> w(std::move(owned));
  ASSERT_TRUE(w.start_section(1, 0).write_all(bytes_of("abc")));
  // The index 300 does not fit the 7 bits one variable-length byte carries, so the table holds a
  // two-byte number that cuts and flips can split.
  ASSERT_TRUE(w.start_section(2, 300).write_all(bytes_of("defgh")));
  ASSERT_TRUE(std::move(w).close());
  const Bytes file = out->bytes();
  for (size_t cut = 0; cut < file.size(); ++cut) {
    Bytes prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut));
    auto r = CompositeFile::open(kestrow_common::FileSlice::from_vector(prefix));
    if (r) {
      // A cut that happens to parse must still only hand out slices inside the data.
      for (auto [f, i] : {std::pair<uint32_t, uint64_t>{1, 0}, {2, 300}}) {
        // The section may be gone from a table that was misread; that is fine as long as what is
        // returned can be read.
        if (auto s = r->open_read_with_idx(f, i)) {
          EXPECT_TRUE(s->read_bytes().has_value());
        }
      }
    }
  }
  for (size_t at = 0; at < file.size(); ++at) {
    // 0x01 changes a value slightly, 0x80 toggles the bit that ends a variable-length number, and
    // 0xFF inverts the whole byte.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes damaged = file;
      damaged[at] ^= flip;
      auto r = CompositeFile::open(kestrow_common::FileSlice::from_vector(damaged));
      if (r) {
        for (auto [f, i] : {std::pair<uint32_t, uint64_t>{1, 0}, {2, 300}}) {
          if (auto s = r->open_read_with_idx(f, i)) {
            EXPECT_LE(s->len(), file.size());
          }
        }
      }
    }
  }
  // Two bytes cannot hold the four-byte table length.
  auto tiny = CompositeFile::open(kestrow_common::FileSlice::from_vector({1, 2}));
  ASSERT_FALSE(tiny);
  // A table length of 0 leaves no byte for the section count, so an empty table is an error,
  // unlike the one-byte table of a file without sections.
  auto empty_table = CompositeFile::open(kestrow_common::FileSlice::from_vector({0, 0, 0, 0}));
  ASSERT_FALSE(empty_table);
  EXPECT_EQ(empty_table.error().message, "Reach end of buffer while reading VInt");
}

}  // namespace
}  // namespace kestrow::files::directory
