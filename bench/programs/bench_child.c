/* The smallest possible IPC child, for measuring what the library adds to a
 * child's own start-up, shutdown and calls. It speaks just enough of the
 * protocol:
 *
 *   bench_child exit    ...   exit 0 at once (the cost of the process alone)
 *   bench_child block   ... --ipc-socket PATH
 *                             connect, then read until end of stream; SIGINT
 *                             keeps its default action and ends it
 *   bench_child respond ... --ipc-socket PATH
 *                             like block, but answers every call with a
 *                             response carrying the call's id and [1]
 *   bench_child echo    ... --ipc-socket PATH
 *                             answers every call with its own arguments as
 *                             the result, whatever their size
 *   bench_child bigcall N ... --ipc-socket PATH
 *                             on the first call from the parent, calls the
 *                             parent's "ParentIpcApi.MMM..." (a method name
 *                             of N bytes, which the parent does not have) and
 *                             holds every call until that call's response has
 *                             come; then answers them [1] if the response
 *                             said "method not found", else with an error,
 *                             and goes on like respond
 *
 * Lines of any length are read whole. Plain C and libc only, so its start-up
 * is as cheap as a process gets.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int connectTo(const char* path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* The id of a line, from its first "id": key (where the parent's encoder
 * puts it). */
static long long idOf(const char* line) {
  const char* at = strstr(line, "\"id\":");
  return at ? strtoll(at + 5, NULL, 10) : 0;
}

/* Whether a line is a response: "type" is the first key the parent writes. */
static int isResponse(const char* line) { return strncmp(line, "{\"type\":2", 9) == 0; }

static int answer(int fd, long long id, const char* error) {
  char reply[256];
  int n = snprintf(reply, sizeof reply,
                   "{\"type\":2,\"id\":%lld,\"method\":\"\",\"args\":null,\"result\":%s,\"error\":\"%s\"}\n", id,
                   error[0] ? "null" : "[1]", error);
  return writeAll(fd, reply, (size_t)n);
}

/* Answers a call with its arguments: the text between "args": and the last
 * ,"result": (the keys the parent writes after it are result and error). */
static int echo(int fd, const char* line, size_t length) {
  const char* args = strstr(line, "\"args\":");
  const char* end = NULL;
  for (const char* p = line + length; args != NULL && p > args; --p) {
    if (strncmp(p, ",\"result\":", 10) == 0) {
      end = p;
      break;
    }
  }
  if (end == NULL) return answer(fd, idOf(line), "echo: no arguments found");
  args += 7;
  char head[128];
  int n = snprintf(head, sizeof head, "{\"type\":2,\"id\":%lld,\"method\":\"\",\"args\":null,\"result\":", idOf(line));
  static const char tail[] = ",\"error\":\"\"}\n";
  if (writeAll(fd, head, (size_t)n) != 0 || writeAll(fd, args, (size_t)(end - args)) != 0) return -1;
  return writeAll(fd, tail, sizeof tail - 1);
}

/* bigcall: the long call, then the calls held until its response came. */
enum { kBigCallId = 1, kMaxHeld = 1024 };
static size_t bigNameSize;
static int bigCallState; /* 0 not sent, 1 waiting for its response, 2 done */
static long long held[kMaxHeld];
static size_t heldCount;

static int sendBigCall(int fd) {
  static const char prefix[] = "ParentIpcApi.";
  char head[64];
  int n = snprintf(head, sizeof head, "{\"type\":1,\"id\":%d,\"method\":\"%s", kBigCallId, prefix);
  static const char tail[] = "\",\"args\":[],\"result\":null,\"error\":\"\"}\n";
  size_t rest = bigNameSize > sizeof prefix - 1 ? bigNameSize - (sizeof prefix - 1) : 1;
  char* name = malloc(rest);
  if (name == NULL) return -1;
  memset(name, 'M', rest);
  const int failed = writeAll(fd, head, (size_t)n) || writeAll(fd, name, rest) || writeAll(fd, tail, sizeof tail - 1);
  free(name);
  return failed ? -1 : 0;
}

static int bigCall(int fd, const char* line) {
  if (bigCallState == 2) return isResponse(line) ? 0 : answer(fd, idOf(line), "");
  if (isResponse(line)) {
    if (bigCallState != 1 || idOf(line) != kBigCallId) return 0;
    bigCallState = 2;
    const char* error = strstr(line, "method not found: MMM") ? "" : "unexpected response to the long call";
    for (size_t i = 0; i < heldCount; ++i) {
      if (answer(fd, held[i], error) != 0) return -1;
    }
    return 0;
  }
  if (heldCount == kMaxHeld) return answer(fd, idOf(line), "too many calls held");
  held[heldCount++] = idOf(line);
  if (bigCallState == 1) return 0;
  bigCallState = 1;
  return sendBigCall(fd);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "exit") == 0) return 0;
  const char* path = NULL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--ipc-socket") == 0) path = argv[i + 1];
  }
  if (path == NULL) {
    fprintf(stderr, "bench_child: --ipc-socket PATH is required\n");
    return 2;
  }
  const int responding = strcmp(mode, "respond") == 0, echoing = strcmp(mode, "echo") == 0,
            calling = strcmp(mode, "bigcall") == 0;
  if (calling) bigNameSize = argc > 2 ? (size_t)strtoull(argv[2], NULL, 10) : 0;
  int fd = connectTo(path);
  if (fd < 0) {
    perror("bench_child: connect");
    return 1;
  }
  size_t capacity = 65536, used = 0;
  char* buffer = malloc(capacity);
  if (buffer == NULL) return 1;
  for (;;) {
    if (used == capacity - 1) { /* a line longer than the buffer: grow it */
      capacity *= 2;
      buffer = realloc(buffer, capacity);
      if (buffer == NULL) return 1;
    }
    const size_t scanned = used;
    ssize_t n = read(fd, buffer + used, capacity - 1 - used);
    if (n <= 0) return 0;
    if (!responding && !echoing && !calling) continue;
    used += (size_t)n;
    buffer[used] = '\0';
    char* start = buffer;
    char* lf = memchr(buffer + scanned, '\n', used - scanned);
    while (lf != NULL) {
      *lf = '\0';
      int rc = responding ? answer(fd, idOf(start), "")
               : echoing  ? echo(fd, start, (size_t)(lf - start))
                          : bigCall(fd, start);
      if (rc != 0) return 1;
      start = lf + 1;
      lf = memchr(start, '\n', used - (size_t)(start - buffer));
    }
    used -= (size_t)(start - buffer);
    memmove(buffer, start, used);
  }
}
