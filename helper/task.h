// Tasks: shell commands run for clients through `bash -lc`, each the leader of its own process
// group, standard output and standard error merged into one output ring that clients follow
// live by absolute byte offset. A task may instead run on a pseudo-terminal (the shell leads a
// new session on it, everything read from the master side goes to the ring, and from there
// to a screen worker process that keeps the current screen), or take its standard input from
// a pipe that clients write to.
//
// A task is shared by the registry (tasks.h), its own threads (the output reader, the
// supervisor that runs its timers, and for a terminal the screen feeder) and its open output
// streams; it lives until the last of them lets go. Every field below `mu` is guarded by it.
// Lock order: the registry lock may be held while a task lock is taken, never the reverse. No
// task lock is held while writing to a client or a screen worker, or while waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "http.h"
#include "json.h"
#include "output_ring.h"
#include "process.h"
#include "result.h"
#include "terminal.h"
#include "thread_annotations.h"
#include "unique_fd.h"

class wsSession;

inline constexpr size_t taskOutputCapacity = 8 << 20;
inline constexpr size_t taskReadSize = 32 << 10;
// The most output bytes one output event carries. A multiple of 3, so that only the last event
// of a pass needs Base64 padding.
inline constexpr size_t taskEventBytes = 48 << 10;
// The output reader's buffer for a pipe: at least the pipe's size, so one read empties it.
inline constexpr size_t taskPumpSize = 1 << 20;
inline constexpr int taskPipeSize = 1 << 20;
// A pipe read that comes less than taskBurstGap after the one before and finds less than half
// the buffer is followed by a pause of taskBurstPause (see task::pump).
inline constexpr std::chrono::microseconds taskBurstGap{2000};
inline constexpr std::chrono::microseconds taskBurstPause{500};
// How long a screen request waits for the screen worker before the worker counts as hung and
// is replaced.
inline constexpr std::chrono::seconds screenAnswerLimit{3};
// The most output one write to the screen worker carries.
inline constexpr size_t screenFeedSize = 64 << 10;
// After SIGTERM, the process group gets SIGKILL this much later unless it has ended.
inline constexpr std::chrono::seconds taskKillAfter{5};
inline constexpr std::chrono::seconds streamKeepAlive{30};
// The most output bytes one binary message of an attached client carries.
inline constexpr size_t attachMessageBytes = 64 << 10;

inline constexpr const char* taskRunning = "running";
inline constexpr const char* taskExited = "exited";
inline constexpr const char* taskCancelled = "cancelled";
inline constexpr const char* taskTimeout = "timeout";

// How a task's process is connected: by default standard input is /dev/null and the output
// goes through a pipe.
struct taskMode {
  std::optional<terminalSize> terminal;  // run on a new pseudo-terminal of this size
  bool stdinPipe = false;                // without a terminal: standard input from a pipe
};

// What clients see of a task.
struct taskView {
  std::string id;
  std::string command;
  std::string cwd;
  int64_t pid = 0;
  std::string state;
  int exitCode = 0;
  std::string signal;  // left out of the JSON when empty
  int64_t startedAt = 0;  // milliseconds since the Unix epoch
  int64_t durationMs = 0;
  int64_t output = 0;  // bytes produced so far, including those the ring no longer holds
  std::optional<terminalSize> terminal;  // the current size, for terminal tasks only
  bool stdinPipe = false;                // written out only when set

  std::string json() const;
};

// Why a request about a task was refused: the answer's status, code and message. Status 0
// means the client went away and gets no answer.
struct taskRefusal {
  int status = 0;
  std::string code;
  std::string message;
};
using refusal = std::optional<taskRefusal>;

// The screen of a terminal task and the output offset up to which it was emulated.
struct taskScreen {
  screenShot shot;
  int64_t offset = 0;
  std::string ansi;  // empty unless asked for
};


// How far one reader has consumed a task's output (an absolute offset). Readers are told apart
// by the identity of this cell, not by its value.
struct readerPos {
  int64_t at = 0;
  bool encoding = false;  // encoding from the ring without the task lock
  // Called, under the task's lock, whenever output is added or the task ends; for a reader
  // that does not wait on the task's condition (an attached client's feed).
  std::function<void()> wake;
};

class task {
 public:
  // `proc` has just been started; its output pipe has been taken out of it. `input` is the
  // terminal's master side for a terminal task, the write end of the standard input pipe for
  // a task with `stdinPipe`, else empty.
  task(std::string id, std::string command, std::string cwd, child proc,
       std::chrono::nanoseconds startupHold, const taskMode& mode, uniqueFd input);

  // Starts the output reader on `output` (the pipe's read end, or the terminal's master side)
  // and the supervisor, which releases the start-up position after the start-up hold, applies
  // the time-out (none when `timeoutMs` <= 0) and sends the SIGKILL that follows a cancel. On
  // error nothing runs and the caller's release of the task kills and reaps the process.
  static status startThreads(const std::shared_ptr<task>& t, std::shared_ptr<uniqueFd> output,
                             int64_t timeoutMs);

  // Whether the ring's storage could be mapped; fixed at construction.
  bool ringOK() const NO_THREAD_SAFETY_ANALYSIS { return output_.ok(); }

  taskView snapshot() EXCLUDES(mu);
  taskView snapshotLocked() REQUIRES(mu);
  bool running() EXCLUDES(mu);
  bool runningLocked() REQUIRES(mu) { return state_ == taskRunning; }
  // The end time, once the process has ended and its output has been read to the end.
  std::optional<steadyClock::time_point> finishedLocked() REQUIRES(mu) { return finished_; }

  // Ends a running task with the final state `finalState` ("cancelled" or "timeout"): SIGTERM
  // to its process group now, SIGKILL after taskKillAfter unless it has ended by then. Does
  // nothing once the task is no longer running. A terminal task's shell group and the
  // terminal's foreground group get SIGHUP and SIGTERM, and after taskKillAfter every process
  // still in the terminal's session gets SIGKILL, even when the shell has ended by then.
  void cancel(const char* finalState) EXCLUDES(mu);
  // SIGKILL to the process group unless the shell has been reaped; the state stays as it is.
  void kill() EXCLUDES(mu);
  // Waits until the task has ended (its process reaped, its output read), or until `until`;
  // false when it had not ended by then.
  bool waitFinished(steadyClock::time_point until) EXCLUDES(mu);
  // SIGKILL to every process in a terminal task's session, shell and jobs, whether or not the
  // shell has ended; nothing for other tasks.
  void killSession();

  // Streams the request body to the terminal or the standard input pipe, in order and never
  // interleaved with another request's bytes; `written` counts the bytes written. A full
  // terminal or pipe, and an earlier request's turn, are waited on without a lock held until
  // the client goes away or the task ends; meanwhile up to 1 MiB of the body is taken ahead,
  // so that the client's going away is seen. With `closeAfter` the standard input pipe is
  // closed after the body.
  refusal writeInput(request& req, bool closeAfter, int64_t& written) EXCLUDES(mu);
  // Writes one message of an attached client to the terminal or the standard input pipe, whole
  // and never interleaved with another writer's bytes, as writeInput does; waits for room and
  // for its turn until `stop` fires or the task ends. With `closeAfter` the standard input pipe
  // is closed afterwards.
  // `keptTurn`: writeMessageNow wrote part of the message and kept the turn for the rest.
  refusal writeMessage(std::string_view bytes, bool closeAfter, std::stop_token stop,
                       bool keptTurn = false) EXCLUDES(mu);
  // Writes a message of an attached client at once, from a thread that must not wait (the
  // session's loop): true when no other writer had the turn and the terminal or pipe took all
  // of it. Otherwise false, with what went cut from `bytes`; when that was some but not all,
  // the turn is kept (`keptTurn`) for writeMessage to finish the message. Everything else
  // (no room now, no input, the task ended) is left to writeMessage, which says why.
  bool writeMessageNow(std::string& bytes, bool& keptTurn) EXCLUDES(mu);
  // Sets a terminal task's window size.
  refusal resize(terminalSize size) EXCLUDES(mu);
  // Sends `sig` to the terminal's foreground process group, or to the task's process group.
  refusal sendSignal(int sig) EXCLUDES(mu);
  // The current screen of a terminal task, with the output offset up to which it was emulated
  // (and the redrawing bytes when `withANSI`): the output up to the request is shown. 503
  // screen_unavailable while the screen cannot be had (its worker is being replaced).
  refusal screen(bool withANSI, taskScreen& out) EXCLUDES(mu);

  // The output reader's steps. `append` waits, without a time limit, while the bytes would
  // overwrite output that a registered reader has not consumed yet and the task runs (it
  // appends what there is room for meanwhile); once the task was cancelled or timed out it
  // waits for no reader.
  void pump(int fd) EXCLUDES(mu);
  void append(std::string_view bytes) EXCLUDES(mu);
  void finish(int code, std::string signal) EXCLUDES(mu);

  // Serves an attached WebSocket client (task_attach.cpp): output from `offset` (>= 0) on as
  // binary messages, preceded, unless `raw`, by a gap and an "attached" message and followed by
  // the exit message; the client's messages are input, and, unless `raw`, its text messages are
  // commands that `command` carries out (answering the refusal to report, if any). Returns once
  // the session has ended: after the task's end (close 1000), the client's close or a failure.
  void attach(wsSession& session, int64_t offset, bool raw,
              const std::function<refusal(task&, std::string_view)>& command) EXCLUDES(mu);

  // Answers `req` with the event stream of the output from `offset` (>= 0) on: gap, output and
  // exit events, keep-alive comments. Returns when the task has ended and everything was sent,
  // when a write fails, or when the request is cancelled (the client went away).
  void stream(request& req, response& res, int64_t offset) EXCLUDES(mu);

  // Called after each piece of output reaches the ring, without the lock; set before
  // startThreads, never changed after.
  std::function<void()> onOutput;

  const std::string id;
  const std::string command;
  const std::string cwd;
  const pid_t pid;
  const steadyClock::time_point started;
  const std::chrono::system_clock::time_point startedWall;
  const bool isTerminal;
  const bool hasStdin;  // created with a standard input pipe

  mutex mu;

 private:
  void readOutput(std::shared_ptr<uniqueFd> fd) EXCLUDES(mu);
  exitResult reap() EXCLUDES(mu);
  void supervise(int64_t timeoutMs) EXCLUDES(mu);
  // The screen feeder of a terminal task: starts the screen worker, feeds it the output from
  // the ring by offset (it only falls behind when the worker is slow; the output never waits
  // for it), applies resizes where they happened in the output, answers screen requests, and
  // replaces a worker that fails, rebuilding its screen from the ring's retained output. Once
  // the task has ended it keeps the final screen as text and lets the worker go.
  void feedScreen() EXCLUDES(mu);
  // Publishes a screen answer for the requests up to `ticket`.
  void answerScreenLocked(uint64_t ticket, taskScreen answer, bool final) REQUIRES(mu);

  // Wakes every input request waiting on a full terminal or pipe or for its turn (the task
  // ended, or the request writing ended).
  void wakeInputLocked() REQUIRES(mu);
  // A writer's place among the input writers (requests and attached clients): registered as
  // waiting while it lives, and holding the turn once `busy`, which it hands on when it ends.
  struct inputTurn;
  // An output reader's place among `readers_` while it lives (an event stream, an attached
  // client), from `offset` on: joining releases the start-up hold, leaving lets the output
  // reader go on. Its position is `->at`, and `->encoding` while it reads the ring unlocked.
  struct readerSlot {
    readerSlot(task& t, int64_t offset);
    ~readerSlot();
    readerSlot(const readerSlot&) = delete;
    readerSlot& operator=(const readerSlot&) = delete;
    readerPos* operator->() { return &pos; }

    task& owner;
    readerPos pos;  // told apart from the others by its address
  };
  // SIGHUP and SIGTERM to the terminal's foreground group (the shell group is signalled by
  // the caller).
  void hangUpForegroundLocked() REQUIRES(mu);
  void notifyLocked() REQUIRES(mu);
  void drainedLocked() REQUIRES(mu);
  // How many of the next `n` bytes can be written without overwriting output that a reader
  // still needs (with `encodingOnly`, output that a reader is encoding right now).
  size_t roomLocked(size_t n, bool encodingOnly = false) REQUIRES(mu);
  void releaseAwaitingLocked() REQUIRES(mu);

  const std::chrono::nanoseconds startupHold_;

  // The shell; signalled only under `mu` while not yet reaped, so a signal never reaches a
  // process group whose leader is gone.
  child proc_ GUARDED_BY(mu);
  std::string state_ GUARDED_BY(mu) = taskRunning;
  int exitCode_ GUARDED_BY(mu) = 0;
  std::string signal_ GUARDED_BY(mu);
  std::optional<steadyClock::time_point> finished_ GUARDED_BY(mu);
  outputRing output_ GUARDED_BY(mu);

  // Broadcast signals: a generation count that every firing advances, and the condition
  // variable its waiters sleep on. A waiter notes the count under `mu` and waits for a change,
  // so no firing after its last look is missed.
  uint64_t changed_ GUARDED_BY(mu) = 0;  // output added, or the task ended
  std::condition_variable_any changedCv_;
  uint64_t drained_ GUARDED_BY(mu) = 0;  // a reader moved or left
  std::condition_variable_any drainedCv_;

  bool done_ GUARDED_BY(mu) = false;  // the task has ended (set once, with finished_)
  std::optional<steadyClock::time_point> killAt_ GUARDED_BY(mu);  // pending SIGKILL
  std::condition_variable_any supervisorCv_;  // done_ or killAt_ changed

  // The terminal's master side or the standard input pipe's write end; released when the task
  // ends or the pipe is closed (requests in progress keep their own reference).
  std::shared_ptr<uniqueFd> input_ GUARDED_BY(mu);
  bool stdinClosed_ GUARDED_BY(mu) = false;
  bool inputBusy_ GUARDED_BY(mu) = false;  // an input request is writing
  std::set<int> inputWakers_ GUARDED_BY(mu);  // eventfds of input requests, waiting or writing
  terminalSize termSize_ GUARDED_BY(mu);

  // The screen of a terminal task (see feedScreen).
  std::condition_variable_any screenCv_;  // output, a resize, a request, an answer, the end
  struct sizeChange {
    int64_t offset;  // the output offset where it took effect
    uint64_t seq;
    terminalSize size;
  };
  // The sizes in effect over the retained output: the first at or before the ring's start.
  std::vector<sizeChange> sizes_ GUARDED_BY(mu);
  uint64_t sizeSeq_ GUARDED_BY(mu) = 0;
  pid_t screenPid_ GUARDED_BY(mu) = 0;  // the worker, while one runs
  bool screenDown_ GUARDED_BY(mu) = false;  // the last worker failed; no new one runs yet
  uint64_t screenAsked_ GUARDED_BY(mu) = 0;   // tickets handed to screen requests
  uint64_t screenServed_ GUARDED_BY(mu) = 0;  // the requests up to this one are answered
  bool screenANSIWanted_ GUARDED_BY(mu) = false;
  taskScreen screenAnswer_ GUARDED_BY(mu);
  bool screenFinal_ GUARDED_BY(mu) = false;  // screenAnswer_ is the ended task's screen
  bool screenLost_ GUARDED_BY(mu) = false;   // the ended task's screen could not be made

  std::set<readerPos*> readers_ GUARDED_BY(mu);
  // The start-up position: offset 0, among `readers_` until the first stream attaches, the
  // start-up hold passes or the task is cancelled.
  std::unique_ptr<readerPos> awaiting_ GUARDED_BY(mu);
};
