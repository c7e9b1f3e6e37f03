"""The helper's event streams (/v1/watch and the like) read frame by frame, for the benchmark
scripts: the answer is chunked, and each event is a `data: {json}` frame."""
import json
import re


class EventStream:
    def __init__(self, sock):
        self.sock, self.buf, self.data = sock, b"", b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += sock.recv(65536)
        self.buf = self.buf.split(b"\r\n\r\n", 1)[1]

    def _chunk(self):
        while True:
            m = re.match(rb"([0-9a-fA-F]+)\r\n", self.buf)
            if m:
                size = int(m.group(1), 16)
                end = m.end() + size + 2
                if len(self.buf) >= end:
                    data = self.buf[m.end():m.end() + size]
                    self.buf = self.buf[end:]
                    return data
            more = self.sock.recv(65536)
            if not more:
                raise EOFError
            self.buf += more

    def next_event(self):
        """The JSON text of the next event, undecoded."""
        while True:
            while b"\n\n" in self.data:
                frame, self.data = self.data.split(b"\n\n", 1)
                if frame.startswith(b"data: "):
                    return frame[6:]
            self.data += self._chunk()

    def wait_for(self, path):
        """Reads events until a change event names `path`."""
        while True:
            ev = json.loads(self.next_event())
            if ev.get("type") == "change" and path in ev.get("paths", []):
                return
