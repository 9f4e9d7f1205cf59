/*
 * Holds the tool's manual as one string literal and hands out a view of it, which main writes
 * unchanged to standard output for --help.
 */
#include "help.hpp"

namespace velmor::cli {

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without copying. Its length is found by searching for the terminating zero, so a zero character
// inside the text would cut the manual short there. main passes data and size to fwrite rather
// than using the text as a printf format, so a percent sign in the manual would need no doubling.
std::string_view HelpText() {
  // In this raw literal, quotes, backslashes and line breaks stand for themselves, and the
  // indentation is printed as typed. The text begins right after the opening parenthesis, so no
  // blank line comes first, and its last line break ends the output. A closing parenthesis
  // directly followed by a double quote would end the literal early. Several passages mirror code
  // and have to change with it: the exit statuses are the kExit constants, the figures of --repeat
  // come from LatencyReport, and the kinds --serve takes are those of kindOfWord, which leaves out
  // "bytes".
  return R"(NAME
    velmor-ipc - call a velmor-ipc child program from the shell

SYNOPSIS
    velmor-ipc call [--timeout D] [--blob NAME=FILE]... [--out FILE]... [--serve FILE.json]
                    [--record FILE] METHOD [ARG...] -- CHILD_COMMAND...
    velmor-ipc call --repeat N [--inflight K] [--timeout D] [--blob NAME=FILE]... [--serve FILE.json]
                    [--record FILE] METHOD [ARG...] -- CHILD_COMMAND...
    velmor-ipc describe [--timeout D] [--serve FILE.json] [--record FILE] -- CHILD_COMMAND...
    velmor-ipc show FILE
    velmor-ipc replay FILE [--strict] --ipc-socket PATH
    velmor-ipc --help | --version

DESCRIPTION
    Starts CHILD_COMMAND the way a parent program does: on a fresh private
    Unix socket, with "--ipc-socket PATH" appended to its arguments, waiting
    up to 10 s for it to connect. Then it makes its calls, stops the child
    with SIGINT and waits for it to end. The child's standard output goes to
    standard error, so standard output holds only what the tool prints.

    call
        Calls METHOD ("Endpoint.Method") with the ARGs and prints each result
        value as one line of compact JSON. Each ARG is one JSON text: 10,
        -2.5, true, null, '"text"', '[1,2]', '{"k":"v"}' (numbers travel as
        JSON numbers). "@NAME" puts the bytes of the file given by
        --blob NAME=FILE in its place, sent as a byte string. Byte strings
        come back as their Base64 text unless --out takes them.

    describe
        Calls the reserved method _ipc.Describe, which children built on this
        library (C++ and Node.js) answer with their published methods, and
        prints one line per method: Endpoint.Method(kind, ...). Kinds are
        integer, number, boolean, text, bytes, blob, list, object and any
        (the Node.js child declares no kinds: "any"). A child that does not
        know the method is reported as not describing itself.

    show
        Prints a recording (a parent's, from --record, ParentOptions or
        SetRecording, or a child's, from ChildOptions) as a timeline: one line
        per call with its time since the recording began, who called whom,
        the method and its arguments (shortened), how long the answer took and
        the outcome; a call made while a call of the other side was open is
        indented under the latest such call. Then per method: calls, p50 and
        p99 of the durations, and the bytes of its lines on the wire.

    replay
        Runs as a child program (a parent starts it like any child, which
        appends "--ipc-socket PATH") and plays the recorded child's part: each
        call of the parent is answered with the recorded answer of the next
        recorded call with the same method and arguments (without --strict,
        of the next one of that method, said on standard error), and the calls
        the recorded child made are made again: inside the parent's call they
        were recorded in, before it is answered, or once as many of the
        parent's calls have come as had come then. It ends on SIGINT or when
        the parent closes the connection, with exit status 0.

OPTIONS
    --timeout D
        Bounds each call: 500ms, 2s, 1.5m, 250us (a bare number is seconds).
        Without it a call waits as long as the child lives.

    --blob NAME=FILE
        Reads FILE ("-" for standard input) and sends its bytes wherever an
        argument reads @NAME. NAME is letters, digits, '_' and '-'.

    --out FILE
        Writes a result value, decoded from Base64, to FILE instead of
        printing it: the first --out takes the first result value, the
        second the second, and so on. The other values are printed.

    --repeat N
        Makes the call N times and prints latency percentiles (p50, p90, p99,
        max, in microseconds, from sending a call to collecting its answer)
        and calls per second, in place of the results.

    --inflight K
        With --repeat: keeps K calls in flight from one thread (default 1).

    --record FILE
        Records the connection into FILE (see show).

    --strict
        With replay: the first call of the parent that the recording does not
        hold (method and arguments, or a method it never saw) fails with
        "replay: the recording holds no call M(ARGS) ...", and the replay exits
        with status 1 when it ends.

    --serve FILE.json
        Answers the calls the child makes to the tool from FILE.json, an
        object of "Endpoint.Method" to its answer:
            {"ParentIpcApi.Div": {"params": 2, "result": [4]},
             "ParentIpcApi.Fail": {"params": 1, "error": "no such thing"},
             "Tool.Version": ["1.0"]}
        A list is the result values of a method without parameters. An
        object may hold "result" (a list), "error" (a text) and "params": the
        number of arguments the method takes, or their kinds as a list of the
        words describe prints. A call with another number of arguments is
        answered "args count mismatch: ...", one to a method not in the file
        "find method: ...". Without --serve every call of the child is
        answered "find method: endpoint not found: ...".

EXIT STATUS
    0   the call (or every call) succeeded and the child ended cleanly
    1   a call failed; its error is on standard error, e.g.
        "velmor-ipc: call to TsIpcApi.Div failed: remote error: zero division"
    2   the command line or a file it names is wrong, the child could not be
        started ("cmd start: ...", "accept timeout"), or it ended uncleanly
        ("cmd wait: exit status 3", "cmd wait: signal: segmentation fault")
    replay: 0 when it ended as asked, 1 when --strict met a call the
    recording does not hold, 2 for a FILE that is not a recording or a
    connection that failed ("ipc socket PATH does not exist", ...)

EXAMPLES
    velmor-ipc call TsIpcApi.Div 10 2 -- node ts/dist/index.js
    velmor-ipc call --blob a=one.bin --blob b=two.bin --out xor.bin TsIpcApi.XorData @a @b -- ./cpp_child
    velmor-ipc call --repeat 10000 --inflight 64 TsIpcApi.Div 10 2 -- ./cpp_child
    velmor-ipc describe -- node ts/dist/index.js
    velmor-ipc call --record run.jsonl TsIpcApi.Div 10 2 -- node ts/dist/index.js
    velmor-ipc show run.jsonl
    (a parent's test, instead of starting the real child)  velmor-ipc replay run.jsonl --strict
)";
}

}  // namespace velmor::cli
