// Hostile and malformed input: names that try to leave the attachment folder, lines and
// joins longer than the buffers, deep nesting. Nothing may overrun (the suite is also run
// under AddressSanitizer) and nothing may be written outside the attachment folder.
#include "harness.h"

namespace zov::test {
namespace {

std::string PartNamed(const std::string& nameParam) {
  return Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=Q", "", "--Q",
               "Content-Type: application/octet-stream; " + nameParam, "Content-Transfer-Encoding: base64", "",
               "ZGF0YQ==", "--Q--"});
}

// Every file the run left, relative to the temporary root.
std::vector<std::string> AllFiles(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct NameCase {
  const char* label;
  std::string param;
  std::string saved;
};

class Names : public DecoderFixture, public ::testing::WithParamInterface<std::tuple<NameCase, Mode>> {};

TEST_P(Names, StayInsideTheAttachmentFolder) {
  const auto& [c, mode] = GetParam();
  const Outcome o = RunText(PartNamed(c.param), mode);
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files.begin()->first, c.saved);
  EXPECT_EQ(o.files.begin()->second, "data");
  EXPECT_EQ(o.names, c.saved);
  EXPECT_EQ(AllFiles(root_), (std::vector<std::string>{"att/" + c.saved, "mail/m.txt", "source.eml"}));
}

const NameCase kNameCases[] = {
    {"DotDotSlash", "name=\"../x\"", "x"},
    {"Absolute", "name=\"/etc/passwd\"", "passwd"},
    {"UnixPath", "name=\"/home/x/photo.jpg\"", "photo.jpg"},
    {"SlashAtTheEnd", "name=\"a/..\"", "NONAME.BIN"},
    {"DrivePath", "name=\"C:\\x\"", "x"},
    {"BackslashPath", "name=\"..\\..\\evil.txt\"", "evil.txt"},
    {"DotDot", "name=\"..\"", "NONAME.BIN"},
    {"Dot", "name=.", "NONAME.BIN"},
    {"EmptyAfterCut", "name=C:\\", "NONAME.BIN"},
    {"ControlBytes", "name=\"a\x01\x1f" "b\x7f\x8d.txt\"", "a__b\x7f_.txt"},
    {"Reserved", "name=\"<a|b>*=.txt\"", "_a_b___.txt"},
    {"VeryLong", "name=\"" + std::string(400, 'n') + "\"", std::string(255, 'n')},
};

INSTANTIATE_TEST_SUITE_P(Cases, Names,
                         ::testing::Combine(::testing::ValuesIn(kNameCases),
                                            ::testing::Values(Mode::Direct, Mode::Retrieval)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) == Mode::Direct ? "_Direct" : "_Retrieval");
                         });

// An attachment named like the e-mail file in the same folder must not overwrite it.
TEST_F(DecoderFixture, NameOfTheEmailFileInTheSameFolder) {
  sameDirName_ = "m.txt";
  for (Mode mode : {Mode::Direct, Mode::Retrieval}) {
    const std::string message = Crlf({"Subject: clash", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=Q",
                                      "", "--Q", "Content-Type: text/plain; name=m.txt", "", "attachment text", "--Q--"});
    const Outcome o = RunText(message, mode);
    const std::string email = ReadFile(attDir_ / "m.txt");
    EXPECT_EQ(email, "Subject: clash\r\n\r\n[Attachment saved to \"" + (attDir_ / "NONAME.BIN").string() + "\"]\r\n");
    EXPECT_EQ(ReadFile(attDir_ / "NONAME.BIN"), "attachment text\r\n");
    std::filesystem::remove(attDir_ / "NONAME.BIN");
  }
}

std::string Base64(const std::string& data) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

class Long : public DecoderFixture, public ::testing::WithParamInterface<Mode> {};

// A Base64 attachment written as one line of 40000 characters arrives in pieces; the groups
// split between pieces are still decoded.
TEST_P(Long, Base64LineLongerThanTheReadBuffer) {
  std::string payload;
  for (int i = 0; i < 30001; ++i) payload += static_cast<char>((i * 7 + i / 251) & 0xFF);
  const std::string message = Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=L", "", "--L",
                                    "Content-Type: application/octet-stream; name=big.bin",
                                    "Content-Transfer-Encoding: base64", "", Base64(payload), "--L--"});
  const Outcome o = RunText(message, GetParam());
  ASSERT_EQ(o.files.count("big.bin"), 1u);
  EXPECT_EQ(o.files.at("big.bin").size(), payload.size());
  EXPECT_TRUE(o.files.at("big.bin") == payload);
}

// A header line longer than one read: its pieces stay together, its folded lines (which
// cannot be joined to it) are left out as unknown header lines.
TEST_P(Long, HeaderLineLongerThanTheReadBuffer) {
  const std::string subject = "Subject: " + std::string(20000, 's') + "\r\n";
  std::string message = subject;
  for (int i = 0; i < 3; ++i) message += "\t" + std::string(3000, static_cast<char>('a' + i)) + "\r\n";
  message += "To: t@example.org\r\n\r\nbody\r\n";
  const Outcome o = RunText(message, GetParam());
  EXPECT_EQ(o.email, subject + "To: t@example.org\r\n\r\nbody\r\n");
}

// Unfolding stops once the next continuation might not fit into ReplyBuffer; the lines not
// joined stay lines of their own.
TEST_P(Long, UnfoldingStopsBeforeTheBufferIsFull) {
  const std::string head = "Subject: " + std::string(8000, 's');
  std::string message = head + "\r\n";
  for (int i = 0; i < 10; ++i) message += "\t" + std::string(3000, static_cast<char>('a' + i)) + "\r\n";
  message += "To: t@example.org\r\n\r\nbody\r\n";
  const Outcome o = RunText(message, GetParam());
  EXPECT_EQ(o.email, head + "\t" + std::string(3000, 'a') + "\r\nTo: t@example.org\r\n\r\nbody\r\n");
}

// Parameter joins stop the same way: the boundary on the third line is never reached.
TEST_P(Long, ParameterJoinStopsBeforeTheBufferIsFull) {
  const std::string message = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; x=" + std::string(8000, 'x') +
                              ";\r\n y=" + std::string(8000, 'y') + ";\r\n boundary=Z\r\n\r\n--Z\r\nafter\r\n";
  const Outcome o = RunText(message, GetParam());
  EXPECT_EQ(Ch().MainBoundaryLength, 0);
  EXPECT_EQ(o.email, "\r\n--Z\r\nafter\r\n");
}

// A boundary of 300 characters is kept as its first 254; a name of 300 characters is cut to
// 255; a quoted-printable body line of 50000 characters is decoded piece by piece.
TEST_P(Long, LongBoundaryNameAndBodyLine) {
  const std::string b(300, 'B');
  const std::string message = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
                              "\r\nContent-Type: text/plain; name=\"" + std::string(300, 'n') +
                              "\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + std::string(50000, 'q') +
                              "=\r\n--" + b + "--\r\n";
  const Outcome o = RunText(message, GetParam());
  EXPECT_EQ(Ch().MainBoundaryLength, 256);
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files.begin()->first, std::string(255, 'n'));
  EXPECT_TRUE(o.files.begin()->second == std::string(50000, 'q'));
  EXPECT_EQ(o.saved, 1);
}

// "=" with fewer than two characters after it at the very end of a quoted-printable text.
TEST_P(Long, EqualsSignAtTheVeryEnd) {
  const Outcome o = RunText("MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nend=", GetParam());
  EXPECT_EQ(o.email, "\r\nend=");
}

// Nine nested multiparts: the ninth boundary is not saved (and logged), so its parts are
// read as body lines of the part around it.
TEST_P(Long, MoreThanEightNestedBoundaries) {
  std::string message = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n";
  for (int i = 0; i < 9; ++i) {
    message += "Content-Type: multipart/mixed; boundary=N" + std::to_string(i) + "\r\n\r\n--N" + std::to_string(i) + "\r\n";
  }
  message += "Content-Type: text/plain; name=deep.txt\r\n\r\ndeep text\r\n--N0--\r\n--M--\r\n";
  const Outcome o = RunText(message, GetParam());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Ch().OtherBoundaries[i].Text, "--N" + std::to_string(i));
  EXPECT_TRUE(o.files.empty());
  EXPECT_EQ(o.email, "\r\n--N8\r\nContent-Type: text/plain; name=deep.txt\r\n\r\ndeep text\r\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, Long, ::testing::Values(Mode::Direct, Mode::Retrieval),
                         [](const auto& info) { return info.param == Mode::Direct ? "Direct" : "Retrieval"; });

// A file that cannot be created is logged; its bytes are dropped, no note, the rest goes on.
TEST_F(DecoderFixture, AttachmentThatCannotBeCreated) {
  std::filesystem::create_directory(attDir_ / "taken");
  const Outcome o = RunText(Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=Q", "", "--Q",
                                  "Content-Type: text/plain; name=taken", "", "lost", "--Q", "Content-Type: text/plain",
                                  "", "kept", "--Q--"}),
                            Mode::Direct);
  // The part's lines are not decoded anywhere; they reach the e-mail file as received.
  EXPECT_EQ(o.email, Crlf({"", "lost", "kept"}));
  EXPECT_EQ(o.saved, 0);
  EXPECT_EQ(o.names, "");
}

// The lists stop growing at 1024 characters, separators included; attachments are still
// saved and counted.
TEST_F(DecoderFixture, ListsStopAt1024Characters) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back(std::to_string(i) + std::string(99, 'x'));  // 10 * 100 + 9
  names.push_back("abcdefghijklmn");  // 1009 + 1 + 14 = 1024: still fits
  names.push_back("z");               // would pass 1024
  std::string message = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=Q\r\n\r\n";
  for (const std::string& n : names) message += "--Q\r\nContent-Type: text/plain; name=" + n + "\r\n\r\nt\r\n";
  message += "--Q--\r\n";
  const Outcome o = RunText(message, Mode::Direct);
  EXPECT_EQ(o.saved, 12);
  EXPECT_EQ(o.files.size(), 12u);
  EXPECT_EQ(o.names.size(), 1024u);
  EXPECT_EQ(o.names.substr(1010), "abcdefghijklmn");
  EXPECT_EQ(o.types.size(), 12 * 10 + 11u);  // "text/plain" twelve times
}

}  // namespace
}  // namespace zov::test
