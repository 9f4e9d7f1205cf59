/* The smallest possible IPC child, for measuring what the library adds to a
 * child's own start-up and shutdown. It speaks just enough of the protocol:
 *
 *   bench_child exit    ...   exit 0 at once (the cost of the process alone)
 *   bench_child block   ... --ipc-socket PATH
 *                             connect, then read until end of stream; SIGINT
 *                             keeps its default action and ends it
 *   bench_child respond ... --ipc-socket PATH
 *                             like block, but answers every line with a
 *                             response carrying the line's id and [1]
 *
 * Plain C and libc only, so its start-up is as cheap as a process gets.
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

/* Answers one call line. The id is taken from the first "id": key, which is
 * where the parent's encoder puts it. */
static int respond(int fd, const char* line) {
  const char* at = strstr(line, "\"id\":");
  long long id = at ? strtoll(at + 5, NULL, 10) : 0;
  char reply[128];
  int n = snprintf(reply, sizeof reply, "{\"type\":2,\"id\":%lld,\"method\":\"\",\"args\":null,\"result\":[1],\"error\":\"\"}\n",
                   id);
  return writeAll(fd, reply, (size_t)n);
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
  int fd = connectTo(path);
  if (fd < 0) {
    perror("bench_child: connect");
    return 1;
  }
  const int answer = strcmp(mode, "respond") == 0;
  char buffer[65536];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
    if (n <= 0) return 0;
    if (!answer) continue;
    used += (size_t)n;
    buffer[used] = '\0';
    char* start = buffer;
    char* lf;
    while ((lf = memchr(start, '\n', used - (size_t)(start - buffer))) != NULL) {
      *lf = '\0';
      if (respond(fd, start) != 0) return 1;
      start = lf + 1;
    }
    used -= (size_t)(start - buffer);
    memmove(buffer, start, used);
    if (used == sizeof buffer - 1) used = 0; /* an over-long line: drop it */
  }
}
