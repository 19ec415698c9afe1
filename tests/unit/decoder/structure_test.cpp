// Message structure through the decoder: which lines reach the e-mail file, which parts
// become attachment files, their names, the note lines and the lists. Every case runs
// through the library's source-mode retrieval and through a direct DecodeLine loop.
#include "harness.h"

namespace zov::test {
namespace {

// Builds the path of a stored message. ZOV_TEST_DATA has to be a string defined at compile time,
// and a missing fixture shows up as a failed result from Run, not here.
std::string Data(const char* name) { return std::string(ZOV_TEST_DATA) + "/decoder/" + name; }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 768 bytes holding each byte value three times, NUL, CR and LF among them, so a decoder that
// stops at a zero or converts line ends fails the comparison. 768 divides by 3, so its Base64 form
// is 1024 characters without padding.
std::string Pdf() {
  std::string s;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// The parameter is the way into the decoder. A test states its expected output once and both modes
// have to meet it, so an expectation that holds in one mode only does not belong here.
class Structure : public DecoderFixture, public ::testing::WithParamInterface<Mode> {
 protected:
  Outcome Run(const char* fixture) { return RunFile(Data(fixture), GetParam()); }
  // The note for a part without a Content-ID. It carries the full path, and attDir_ is new for
  // each test, so the text can't be a constant. A part with an id gets a different wording, see
  // AttNumberNamesAndCounts.
  std::string Note(const std::string& name) { return "[Attachment saved to \"" + (attDir_ / name).string() + "\"]\r\n"; }
};

TEST_P(Structure, PlainMessageKeepsFiveHeadersAndTheBody) {
  const Outcome o = Run("plain.eml");
  // Checked first and fatally: if the source can't be opened, ReadFile gives an empty string for
  // the missing e-mail file and the later comparisons would only hide the cause.
  ASSERT_EQ(o.result, 0);
  // The body line that looks like a Content-Type header has to come through unchanged, because
  // header handling ends at the first blank line.
  EXPECT_EQ(o.email, Crlf({"Subject: Plain hello", "From: Alice <alice@example.org>", "CC: bob@example.org",
                           "Date: Tue, 22 Dec 2026 05:00:00 +0000", "To: carol@example.org", "",
                           "First body line.", "Content-Type: not a header here", "", "Last body line."}));
  EXPECT_TRUE(o.files.empty());
  EXPECT_EQ(o.saved, 0);
}

TEST_P(Structure, MixedTextAndPdf) {
  const Outcome o = Run("mixed.eml");
  ASSERT_EQ(o.result, 0);
  EXPECT_EQ(o.email, Crlf({"From: alice@example.org", "To: bob@example.org", "Subject: Report", "",
                           "Hello Bob,", "the report is attached."}) +
                         Note("a.pdf"));
  // Fatal, because at() below throws when the name is absent.
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files.at("a.pdf"), Pdf());
  EXPECT_EQ(o.saved, 1);
  EXPECT_EQ(o.names, "a.pdf");
  EXPECT_EQ(o.types, "application/pdf");
  EXPECT_EQ(o.ids, "nul");
  // The count is of encoded input with its line ends, not of the 768 bytes saved: 1024 characters
  // plus 14 CR LF pairs make 1052.
  EXPECT_EQ(Ch().BytesDecoded, static_cast<std::uint32_t>(1024 + 2 * 14));  // 13 lines of 78, 1 of 54
}

TEST_P(Structure, NoNoteLinesWithParameter21) {
  ZovIntegerParam(kChannel, ZOV_NO_ATTACH_NOTE, 1);
  const Outcome o = Run("mixed.eml");
  // Only the note disappears; the file, the name list and the saved count below are the same as
  // with notes on.
  EXPECT_EQ(o.email.find("[Attachment"), std::string::npos);
  EXPECT_EQ(o.files.at("a.pdf"), Pdf());
  EXPECT_EQ(o.names, "a.pdf");
  EXPECT_EQ(o.saved, 1);
}

TEST_P(Structure, AttNumberNamesAndCounts) {
  ZovIntegerParam(kChannel, ZOV_ATT_NUMBER, 5);
  const Outcome o = Run("two.eml");
  ASSERT_EQ(o.files.size(), 2u);
  // The two parts differ in their last letter and in size, 320 against 328 bytes, so swapped files
  // or data running from one part into the next would be noticed.
  EXPECT_EQ(o.files.at("5.att"), Repeat("GIF89a-x", 40));
  EXPECT_EQ(o.files.at("6.att"), Repeat("GIF89a-y", 41));
  // The parameter is a running counter that holds the next free number: 5 and 6 are used, 7
  // remains.
  EXPECT_EQ(Ch().AttNumber, 7);
  EXPECT_EQ(o.names, "5.att;6.att");
  EXPECT_EQ(o.ids, "<x@example.org>;nul");
  EXPECT_NE(o.email.find("[Attachment <x@example.org> saved to \"" + (attDir_ / "5.att").string() + "\"]\r\n"),
            std::string::npos);
  EXPECT_NE(o.email.find(Note("6.att")), std::string::npos);
}

TEST_P(Structure, NumberedNamesFromABase) {
  // The number is put before the part's own name and goes up by one for each file: 100-x.gif, then
  // 101-y.gif.
  ZovIntegerParam(kChannel, ZOV_NUMBER_NAMES, 100);
  const Outcome o = Run("two.eml");
  ASSERT_EQ(o.files.size(), 2u);
  EXPECT_EQ(o.files.at("100-x.gif"), Repeat("GIF89a-x", 40));
  EXPECT_EQ(o.files.at("101-y.gif"), Repeat("GIF89a-y", 41));
  EXPECT_EQ(o.names, "100-x.gif;101-y.gif");
  EXPECT_EQ(o.types, "image/gif;image/gif");
}

TEST_P(Structure, NamesCutAtColonCleanedAndQuotedWithBlanks) {
  const Outcome o = Run("names.eml");
  ASSERT_EQ(o.files.size(), 2u);
  EXPECT_EQ(o.files.at("b_.txt"), "colon and question mark\r\n");
  EXPECT_EQ(o.files.at("my file.doc"), "doc bytes");
  EXPECT_EQ(o.names, "b_.txt;my file.doc");
}

TEST_P(Structure, InlineDispositionWritesTheTextUnlessItNamesAFile) {
  const Outcome o = Run("inline.eml");
  EXPECT_EQ(o.email, "\r\nInline caf\xE9 text\r\n" + Note("x.txt"));
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files.at("x.txt"), "saved, not shown\r\n");
}

TEST_P(Structure, NestedAlternativeBoundaryIsRecognised) {
  const Outcome o = Run("nested.eml");
  EXPECT_EQ(o.email, Crlf({"Subject: Nested", "", "plain version", "<p>html version</p>"}) + Note("data.bin"));
  // Stored boundaries include the two leading dashes, so INNER has length 2 + 5 = 7. A length of 0
  // marks the slot after it as unused.
  EXPECT_STREQ(Ch().OtherBoundaries[0].Text, "--INNER");
  EXPECT_EQ(Ch().OtherBoundaries[0].Length, 7);
  EXPECT_EQ(Ch().OtherBoundaries[1].Length, 0);
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once: 2 + 6 + 1 = 9. The literal is split since the "b" of "binary" would be read as
  // another hex digit of \x01.
  EXPECT_EQ(o.files.at("data.bin"), std::string("\x00\x01" "binary\xff", 9));
  EXPECT_EQ(Ch().BoundaryLineCount, 5);  // "--OUTER" after "--INNER--" is read as a part header
}

TEST_P(Structure, UnnamedBase64PartSavedOnlyWithParameter14) {
  ZovIntegerParam(kChannel, ZOV_SAVE_UNNAMED, 1);
  Outcome o = Run("unnamed.eml");
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files.at("incoming.txt"), "unnamed part");
  EXPECT_EQ(o.email, "\r\n" + Note("incoming.txt"));

  ZovIntegerParam(kChannel, ZOV_SAVE_UNNAMED, 0);
  // Both runs share one attachment folder and RunFile collects whatever lies in it, so the first
  // run's file would be counted again.
  std::filesystem::remove(attDir_ / "incoming.txt");
  o = Run("unnamed.eml");
  EXPECT_TRUE(o.files.empty());
  // With saving off, the part is neither stored nor decoded: its two Base64 lines ("unnamed p" and
  // "art") land in the e-mail file as received.
  EXPECT_EQ(o.email, Crlf({"", "dW5uYW1lZCBw", "YXJ0"}));
  EXPECT_EQ(o.saved, 0);
}

TEST_P(Structure, Rfc822KeptWholeWithParameter37) {
  ZovIntegerParam(kChannel, ZOV_KEEP_RFC822, 1);
  const Outcome o = Run("rfc822.eml");
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files.at("rfc822.txt"), Crlf({"Subject: Inner", "From: inner@example.org", "", "Inner body."}));
  EXPECT_EQ(o.email, Crlf({"Subject: Forward", "", "See the forwarded message."}) + Note("rfc822.txt"));
  EXPECT_EQ(o.types, "message/rfc822");
}

TEST_P(Structure, Rfc822DecodedInPlaceByDefault) {
  const Outcome o = Run("rfc822.eml");
  EXPECT_TRUE(o.files.empty());
  // The inner Subject and From lines are gone, while the blank line that ends the inner headers
  // and the inner body remain.
  EXPECT_EQ(o.email, Crlf({"Subject: Forward", "", "See the forwarded message.", "", "Inner body."}));
}

TEST_P(Structure, SinglePartBase64BodyWithoutName) {
  ZovIntegerParam(kChannel, ZOV_SAVE_UNNAMED, 1);
  // There is no end-of-message line here, so the attachment is still open when the input runs out
  // and has to be finished after the last read; its note therefore comes last.
  const Outcome o = RunText(Crlf({"Subject: only data", "MIME-Version: 1.0", "Content-Type: application/octet-stream",
                                  "Content-Transfer-Encoding: base64", "", "c2luZ2xl"}),
                            GetParam());
  EXPECT_EQ(o.files.at("NONAME.BIN"), "single");
  EXPECT_EQ(o.email, Crlf({"Subject: only data", ""}) + Note("NONAME.BIN"));
}

TEST_P(Structure, MarkTextPartsAndOmitHeaders) {
  ZovIntegerParam(kChannel, ZOV_MARK_TEXT_PARTS, 1);
  // This setting is library-wide, though it is given with a channel. TearDown puts it back to 0;
  // otherwise later tests in the same process would lose their headers.
  ZovIntegerParam(kChannel, ZOV_OMIT_HEADERS, 1);
  const Outcome o = Run("mixed.eml");
  EXPECT_EQ(o.email, "\r\nOVN:Content-Type: text/plain; charset=us-ascii\r\nHello Bob,\r\nthe report is attached.\r\n" +
                         Note("a.pdf"));
}

TEST_P(Structure, QuotedPrintableBodyOfASinglePartMessage) {
  const Outcome o = RunText(Crlf({"MIME-Version: 1.0", "Content-Transfer-Encoding: quoted-printable", "",
                                  "soft=", "break and =3D sign"}),
                            GetParam());
  // The soft break removes the "=" and the line end, joining two input lines into one, and =3D
  // becomes a plain "=".
  EXPECT_EQ(o.email, "\r\nsoftbreak and = sign\r\n");
}

TEST_P(Structure, DotStuffedAndEndLines) {
  const Outcome o = RunText(Crlf({"Subject: dots", "", "..leading dot", ".", "after the end"}), GetParam());
  // One of the two leading dots is removed, and the lone dot ends the message, so the line after
  // it is never decoded.
  EXPECT_EQ(o.email, Crlf({"Subject: dots", "", ".leading dot"}));
}

// name= and filename= disagree: the part is saved under the name given last, and the file
// opened for the first name (never written) is not left behind.
TEST_P(Structure, SecondNameOfAPartWins) {
  const Outcome o = RunText(Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=Q", "", "--Q",
                                  "Content-Type: text/plain; name=first.txt",
                                  "Content-Disposition: attachment; filename=second.txt", "", "text", "--Q--"}),
                            GetParam());
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files.at("second.txt"), "text\r\n");
}

// A single-part message whose headers name a file fills that file even without a
// MIME-Version line (instead of leaving it empty behind a note).
TEST_P(Structure, NamedSinglePartWithoutMimeVersion) {
  const Outcome o = RunText(Crlf({"From: a@example.org", "Content-Type: image/png;", " name=\"s.png\"",
                                  "Content-Transfer-Encoding: base64", "", "cG5n", "ZGF0YQ=="}),
                            GetParam());
  ASSERT_EQ(o.files.size(), 1u);
  // "cG5n" gives "png" and the padded "ZGF0YQ==" gives "data", 3 + 4 bytes, with no line end
  // between them.
  EXPECT_EQ(o.files.at("s.png"), "pngdata");
  EXPECT_EQ(o.email, Crlf({"From: a@example.org", ""}) + Note("s.png"));
}

// A parameter value on a continuation line that begins with a TAB, after "name=".
TEST_P(Structure, NameOnATabContinuationLine) {
  // The first line ends in "=" rather than ";", which must also draw in the next line. The quotes
  // around the value are not part of the file name.
  const Outcome o = RunText(Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=Q", "", "--Q",
                                  "Content-Type: image/jpeg; name=", "\t\"file.jpg\"", "Content-Transfer-Encoding: base64",
                                  "", "anBn", "--Q--"}),
                            GetParam());
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files.at("file.jpg"), "jpg");
}

// A last Base64 line cut short: its incomplete group is dropped, the line end never decodes.
TEST_P(Structure, ShortLastBase64Group) {
  const Outcome o = RunText(Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=Q", "", "--Q",
                                  "Content-Type: text/plain; name=short.txt", "Content-Transfer-Encoding: base64", "",
                                  "YWJjZGVm", "Z2hp", "amtsbW5", "--Q--"}),
                            GetParam());
  // "YWJjZGVm" gives abcdef, "Z2hp" gives ghi and "amts" gives jkl; the three characters left
  // over, "bW5", are dropped.
  EXPECT_EQ(o.files.at("short.txt"), "abcdefghijkl");
}

// A file opened by an early Content-Type line is finished (closed, noted, listed) when a
// later one defines the boundary, not forgotten open.
TEST_P(Structure, BoundaryAfterANamedTypeFinishesTheFile) {
  const Outcome o = RunText(Crlf({"Subject: two types", "MIME-Version: 1.0", "Content-Type: text/plain; name=early.txt",
                                  "Content-Type: multipart/mixed; boundary=Q", "", "--Q", "Content-Type: text/plain", "",
                                  "text", "--Q--"}),
                            GetParam());
  // The note stands before the blank line because the file is finished while the headers are still
  // being read.
  EXPECT_EQ(o.email, "Subject: two types\r\n" + Note("early.txt") + "\r\ntext\r\n");
  EXPECT_EQ(o.names, "early.txt");
  EXPECT_EQ(o.saved, 1);
  EXPECT_EQ(Ch().AttachFile, 0);
}

// Text the decoder itself writes into the e-mail file keeps a line that begins with "+OK":
// only the status line of the transfer is ever left out.
TEST_P(Structure, DecodedInlineLineBeginningWithPlusOkIsKept) {
  const Outcome o = RunText(Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=Q", "", "--Q",
                                  "Content-Type: text/plain", "Content-Transfer-Encoding: base64",
                                  "Content-Disposition: inline", "", "K09LIHN0aWxsIGhlcmUNCg==", "--Q--"}),
                            GetParam());
  // The line end comes from the decoded data itself, 14 characters plus CR LF, so the decoder must
  // not add another.
  EXPECT_EQ(o.email, "\r\n+OK still here\r\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, Structure, ::testing::Values(Mode::Direct, Mode::Retrieval),
                         [](const auto& info) { return info.param == Mode::Direct ? "Direct" : "Retrieval"; });

// The decoder's log lines, byte for byte.
TEST_F(DecoderFixture, LogLines) {
  // Kept beside the attachment folder, not in it, so the log isn't collected as an attachment;
  // TearDown removes it with the rest.
  const auto logPath = root_ / "decoder.log";
  ASSERT_GE(ZovStringParam(kChannel, ZOV_LOG_FILE, logPath.string().c_str()), 0);
  RunFile(Data("mixed.eml"), Mode::Direct);
  // Direct mode doesn't call ZovClose itself, so the channel is closed here before the log is
  // read.
  ZovClose(kChannel);
  const std::string log = ReadFile(logPath);
  const std::string path = (attDir_ / "a.pdf").string();
  // Only the presence of each line is tested, not the order. The 5 is the length of "--XYZ". The
  // last entry ends in a bare LF, unlike the others. The elements are all std::string because a
  // braced list in a range loop needs a single type.
  for (const std::string& line :
       {std::string("[MIME version seen]\r\n"), std::string("[MIME boundary defined 5 (--XYZ)]\r\n"),
        std::string("[Boundary line #1 found]\r\n"), std::string("[Looking for headers]\r\n"),
        std::string("[Filename='a.pdf']\r\n"), std::string("[Encoding is BASE64]\r\n"),
        "[AttachDir = '" + attDir_.string() + "']\r\n", std::string("[Filename = 'a.pdf']\r\n"),
        "[Creating '" + path + "']\r\n", std::string("[Blank line; end of headers]\r\n"),
        "[Attachment saved to \"" + path + "\"]\r\n", std::string("[Boundary line #3 found]\r\n"),
        std::string("[From/Subject/CC/Date]\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("Closing file "), std::string::npos);
}

}  // namespace
}  // namespace zov::test
