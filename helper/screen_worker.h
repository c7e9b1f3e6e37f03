// The screen of a terminal task in a process of its own: this same program, started again as a
// screen worker, owns a terminalScreen and is fed over a pipe, so that a fault or a hang of
// the emulator costs only that process, never the helper. The helper's side speaks a small
// framed protocol to it: output bytes, a resize, a request for the screen (answered on a
// second pipe). A worker dies with the helper: the thread that starts it is its parent for
// PR_SET_PDEATHSIG, so that thread must live as long as the worker, and the end of its input
// ends it too.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "process.h"
#include "result.h"
#include "terminal.h"
#include "unique_fd.h"

// The argv[0] of a screen worker: no user invocation has it by accident (a name with a space
// and brackets is not what a shell runs), and it leaves the documented command line alone.
inline constexpr const char* screenWorkerName = "pliv-helper [screen]";

// Whether this invocation is a screen worker.
bool isScreenWorker(int argc, char** argv);
// Serves as a screen worker on standard input and output until the input ends or the parent
// is gone; returns the exit status.
int runScreenWorker(int argc, char** argv);

// One worker process, seen from the helper. Not synchronised: one thread drives it; another
// may only kill it by pid while the driving thread keeps it alive.
class screenWorker {
 public:
  static result<std::unique_ptr<screenWorker>> start(terminalSize size);

  // Each blocks until the worker has taken the request (or answered it); an error means the
  // worker is gone or broken and is to be replaced.
  status write(std::string_view bytes);
  status resize(terminalSize size);
  status shot(bool withANSI, screenShot& shot, std::string& ansi);

  pid_t pid() const { return proc_.pid(); }

 private:
  status send(char type, std::string_view payload);

  child proc_;  // killed and reaped when the worker is dropped
  uniqueFd in_, out_;
};
