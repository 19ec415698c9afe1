// tests/support/scripted_server.h -- a scripted TCP server on 127.0.0.1 (or ::1) for protocol tests.
//
// The server listens on an OS-assigned port, accepts one client per session, and plays a
// script of exact bytes, pauses and closes in its own thread while it records every byte the
// client sends. Two ways of writing the server side, which compose freely:
//
//   Script mode, step by step:
//     ScriptedServer s;
//     s.SendLine("220 test ready").ExpectLine("EHLO ").Send("250 ok\r\n").Close();
//
//   Rule mode, a loop over client lines with a table of prefix -> reply:
//     s.Greet("220 test ready")
//      .On("EHLO", "250-test\r\n250 AUTH LOGIN\r\n")
//      .On("DATA", "354 go")          // then collects message data up to "\r\n.\r\n"
//      .OnDataEnd("250 queued");      // and answers that
//     (a QUIT line is answered "221 bye" and the connection closed unless a rule says otherwise)
//
// Then: s.Start(); connect the client to s.port(); s.Wait(); inspect Lines(), DataBlocks(),
// Received() and Errors(). Every blocking operation of the server gives up after Timeout()
// (10 s unless SetTimeout says otherwise) and records an error, so a broken test never hangs;
// the destructor stops the thread and closes every socket.
//
// Reply texts: a reply or greeting that does not end in LF gets CR LF appended, one that does
// is sent as it is, an empty one sends nothing. Send() is always sent byte for byte.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zov::test {

class ScriptedServer {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;

  // Binds 127.0.0.1 on a free port at once (port() is valid from here on); listening starts
  // with Start(), so a client must connect after Start().
  ScriptedServer();
  // The same on the loopback address given: "127.0.0.1" or "::1".
  explicit ScriptedServer(const std::string& address);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // Limit for every blocking step (accept, a read, a send, Silence, ...). Set before Start().
  ScriptedServer& SetTimeout(int ms);
  int Timeout() const { return timeoutMs_; }

  // ---- Script steps (each appends to the current session, played in order) ----
  ScriptedServer& Send(std::string bytes);             // exact bytes, nothing added
  ScriptedServer& SendLine(std::string text);          // text + CR LF
  ScriptedServer& SendSlowly(std::string bytes, std::size_t chunk, int gapMs);  // pieces with gaps
  ScriptedServer& Pause(int ms);
  // Reads one line (up to LF) from the client and records it without its CR LF. A non-empty
  // prefix the line does not start with (byte for byte) is recorded as a mismatch and the
  // script goes on; a line ending in a bare LF is recorded as an error as well.
  ScriptedServer& ExpectLine(std::string prefix = "");
  // Reads until `terminator` has arrived and records everything read, terminator included,
  // as one data block.
  ScriptedServer& ReadBytesUntil(std::string terminator);
  ScriptedServer& Close();                              // graceful close (FIN) now
  ScriptedServer& CloseAfter(std::string bytes);        // Send(bytes), then Close()
  ScriptedServer& Reset();                              // abortive close (RST) now
  // Reads and discards (still recorded in Received()), never answers, until the client
  // closes. Stop() or the destructor ends it quietly; the step timeout records an error.
  ScriptedServer& Silence();
  // Waits for the client to close. Bytes the client sends meanwhile (or sent before and no
  // step consumed) are recorded as an error.
  ScriptedServer& WaitClientClose();
  // Reads nothing for holdMs (-1: until Stop() or the step timeout; the end of the hold is no
  // error) so the client's sends eventually block; later read steps read again. A script that holds this step makes
  // the listening socket use a small receive buffer (set before listen, so it is inherited).
  ScriptedServer& StopReading(int holdMs = -1);
  // Ends the current session's script: the connection is closed if still open and the next
  // steps play to the next client that connects.
  ScriptedServer& NextSession();

  // ---- TLS (in builds with OpenSSL; elsewhere these steps record an error) ----
  struct TlsOptions {
    std::string certFile;  // PEM: the server certificate, then any intermediates
    std::string keyFile;
    int minVersion = 0;    // 12 or 13; 0: OpenSSL's default
    int maxVersion = 0;
  };
  enum class TlsFault { None, Garbage, Alert, Close, Silence };
  // The server side of a TLS handshake on the connection, now; the steps after it (the rule
  // loop included) read and send through the session, and Received() / Lines() record the
  // clear text. With a fault the server reads the ClientHello and then, instead of answering:
  // sends bytes that are no TLS record (Garbage), a fatal handshake_failure alert (Alert),
  // closes (Close), or reads on without a word until the client closes (Silence). A handshake
  // that fails ends the script quietly (TlsFailures() says why): the client decides what that means.
  ScriptedServer& StartTls(TlsOptions options, TlsFault fault = TlsFault::None);
  // One TLS record of `bytes` with its last bytes cut off, then a close without close_notify.
  ScriptedServer& SendTruncatedRecord(std::string bytes);
  // A close without close_notify (a TCP close only); over TLS, Close() sends close_notify first.
  ScriptedServer& CloseWithoutNotify();
  // Over TLS 1.3 a KeyUpdate that asks the client for one in return; over TLS 1.2 a
  // renegotiation (HelloRequest), which the next reads of the rule loop carry through.
  ScriptedServer& Renegotiate();
  int TlsHandshakes() const;                    // handshakes completed
  int TlsCloseNotifies() const;                 // sessions the client ended with close_notify
  // The name each completed handshake's ClientHello asked for (SNI), "" when it sent none.
  std::vector<std::string> TlsServerNames() const;
  std::vector<std::string> TlsFailures() const;  // handshakes that failed, with the reason

  // ---- Rule mode ----
  // SendLine-like greeting followed by Serve(): the rule loop starts right after it.
  ScriptedServer& Greet(std::string text);
  // The rule loop as a step: reads client lines and answers each by the rules below, until a
  // closing rule fires (the connection is then closed), an OnLeave rule fires or the client
  // closes. Steps after it run once it ends.
  ScriptedServer& Serve();
  // Rules, consulted in the order added, by a case-insensitive prefix match on the line. The
  // table is shared by every session; fill it before Start() (before or after the Serve step).
  ScriptedServer& On(std::string prefix, std::string reply);
  ScriptedServer& OnOnce(std::string prefix, std::string reply);   // used by one line only
  ScriptedServer& OnClose(std::string prefix, std::string reply);  // reply, then close
  // Reply, then leave the rule loop: the connection stays open and the next step plays.
  ScriptedServer& OnLeave(std::string prefix, std::string reply);
  // The matching line gets replies[0]; the next lines, whatever they say, get replies[1..]
  // in order (AUTH LOGIN: "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok").
  ScriptedServer& OnDialog(std::string prefix, std::vector<std::string> replies);
  // A computed dialog: the matching line and every line after it go to `answer`, which sets
  // the reply (sent as a reply text) and answers true while it wants the next line too, false
  // to hand the lines back to the rules. For exchanges whose replies depend on what the
  // client sent (a SASL server that checks a proof).
  using Answer = std::function<bool(const std::string& line, std::string* reply)>;
  ScriptedServer& OnExchange(std::string prefix, Answer answer);
  // Answer to the end of message data. Each call queues one: the n-th message gets the n-th
  // answer, the last one repeats. Without any: "250 ok".
  ScriptedServer& OnDataEnd(std::string reply);
  // Answer to a line no rule matches (without one: "500 unrecognized command").
  ScriptedServer& Default(std::string reply);
  // A line "DATA" whose answer starts with '3' makes the loop read message data until
  // "\r\n.\r\n" (or a lone ".\r\n" at once) into DataBlocks() and send the OnDataEnd answer.
  // A line starting with "QUIT" that no rule matches is answered "221 bye" and closes; a rule
  // for QUIT replies as given and closes as well.

  // ---- Running ----
  void Start();                  // listen and play in a new thread
  bool Wait(int timeoutMs = kDefaultTimeoutMs);  // true when the whole script has finished
  void Stop();                   // ends any step at once, joins the thread (idempotent)
  bool Finished() const;
  // Waits until Received() contains `needle` (true) or the time is up (false).
  bool WaitReceived(const std::string& needle, int timeoutMs = kDefaultTimeoutMs) const;

  // ---- Results (safe to read while running; complete after Wait()) ----
  std::string Received() const;               // every byte any client sent, in order
  // Lines read by ExpectLine and the rule loop, without CR LF (data phases not included).
  std::vector<std::string> Lines() const;
  // Raw bytes of each data phase (ReadBytesUntil or a DATA in the rule loop): still
  // dot-stuffed, terminator included, e.g. "Hi\r\n..dot\r\n.\r\n".
  std::vector<std::string> DataBlocks() const;
  std::vector<std::string> Errors() const;    // mismatches, timeouts, socket failures
  int Sessions() const;                       // clients accepted so far

 private:
  struct Conn;  // one accepted connection (defined with the socket code)
  enum class Kind { Send, SendSlowly, Pause, ExpectLine, ReadUntil, Close, Reset, Silence,
                    WaitClientClose, StopReading, Serve, StartTls, TruncatedRecord, CloseNoNotify,
                    Renegotiate };
  struct Step {
    Kind kind;
    std::string bytes{};      // bytes to send, expected prefix or terminator
    int ms = 0;               // pause, gap or hold
    std::size_t chunk = 0;    // SendSlowly piece size
    TlsOptions tls{};
    TlsFault fault = TlsFault::None;
  };
  struct Rule {
    std::string prefix;
    std::vector<std::string> replies;
    bool once = false;
    bool close = false;
    bool leave = false;
    bool used = false;
    Answer answer{};
  };
  using Script = std::vector<Step>;

  ScriptedServer& Add(Step step);
  void Run();
  bool RunSession(Conn& c, const Script& s);
  bool RunStep(Conn& c, const Step& st);
  bool Serving(Conn& c);
  const Rule* MatchRule(const std::string& line);
  int ReadSome(Conn& c, long long deadline);
  int ReadRaw(Conn& c, long long deadline, std::string* bytes);
  bool SendRaw(Conn& c, const std::string& bytes);
  bool Handshake(Conn& c, const Step& st);
  bool FlushTls(Conn& c);
  int ReadLine(Conn& c, long long deadline, std::string* line);
  int ReadUntil(Conn& c, const std::string& term, bool dataEnd, long long deadline,
                std::string* block);
  bool SendAll(Conn& c, const std::string& bytes);
  bool SendReply(Conn& c, const std::string& reply);
  void CloseConn(Conn& c, bool abortive, bool notify = true);
  bool Sleep(int ms) const;
  void RecordLine(const std::string& line, bool bareLf);
  void AddError(std::string text);

  int timeoutMs_ = kDefaultTimeoutMs;
  int port_ = 0;
  std::string address_;
  std::intptr_t listener_ = -1;               // socket handle (int or SOCKET underneath)
  std::vector<Script> sessions_{1};           // script, one entry per session
  std::vector<Rule> rules_;
  std::vector<std::string> dataEndReplies_;
  std::string defaultReply_ = "500 unrecognized command";
  std::size_t dataEndsSent_ = 0;

  std::thread thread_;
  bool started_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
  int accepted_ = 0;
  std::string received_;
  std::vector<std::string> lines_;
  std::vector<std::string> blocks_;
  std::vector<std::string> errors_;
  int tlsHandshakes_ = 0;
  int tlsCloseNotifies_ = 0;
  std::vector<std::string> tlsServerNames_;
  std::vector<std::string> tlsFailures_;
};

// ---- Case files ----
// One behaviour per file, a line per directive, '#' starts a comment line:
//   greet TEXT          Greet(TEXT): greeting, then the rule loop
//   reply PREFIX TEXT   On(PREFIX, TEXT); PREFIX is one word or "a quoted prefix"
//   send TEXT           SendLine(TEXT)
//   pause MS            Pause(MS)
//   close               Close()
//   data-end TEXT       OnDataEnd(TEXT)
// In TEXT a '|' stands for a line break (CR LF). Any other keyword is not the server's: it is
// handed back in order for the harness that drives the client (run, expect-sent, ...).
struct CaseDirective {
  int line = 0;           // 1-based line number in the case text
  std::string keyword;
  std::string text;       // rest of the line, spaces around it trimmed
};

// Applies the server directives of `text` to `server`; false with *error set (naming the
// line) on a malformed server directive.
bool ParseCase(const std::string& text, ScriptedServer& server,
               std::vector<CaseDirective>* harness, std::string* error);
// Reads the file at `path` and parses it as above.
bool LoadCase(const std::string& path, ScriptedServer& server,
              std::vector<CaseDirective>* harness, std::string* error);

}  // namespace zov::test
