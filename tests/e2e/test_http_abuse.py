"""Requests whose body's end could be read two ways, against the real
tillwire-watch with the emulator as the witness: each is answered 400 (a body
over MaxBodyBytes 413), the connection ends with the answer, and neither the
request nor one hidden in its body is queued or printed."""

import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import on_wine  # noqa: E402
from test_http_batches import MAX_BODY, HttpCase, bodies_of, free_port, sale, text_of  # noqa: E402

# Bounds every wait on a connection: far beyond the time an answer takes.
PATIENCE = 60


def hidden_request(tag):
    """A whole batch request, as a second request smuggled into a body."""
    body = text_of(sale(tag, 1))
    return (b"POST /v1/batches HTTP/1.1\r\nHost: 127.0.0.1\r\nIdempotency-Key: \"%s\"\r\n"
            b"Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % (tag.encode(), len(body))) + body


def head(tag, *fields, version=b"HTTP/1.1", host=b"127.0.0.1"):
    lines = [b"POST /v1/batches %s" % version]
    if host is not None:
        lines.append(b"Host: " + host)
    lines += [b"Idempotency-Key: \"%s\"" % tag.encode(), b"Content-Type: text/plain"] + list(fields)
    return b"\r\n".join(lines) + b"\r\n\r\n"


def chunked(data):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


def smuggling_forms():
    """(what, the bytes sent in one write, the status expected). Each request
    carries a batch of its own and a second one hidden after it; read one way
    or the other, a line would print."""
    forms = []

    def add(what, make, status=400):
        forms.append((what, make, status))

    def with_lengths(*lengths):
        def make(tag):
            own, hidden = text_of(sale(tag, 1)), hidden_request(tag + "-hidden")
            fields = [b"Content-Length: %s" % (n(own, hidden) if callable(n) else n) for n in lengths]
            return head(tag, *fields) + own + hidden
        return make

    short = lambda own, hidden: b"%d" % len(own)  # noqa: E731
    whole = lambda own, hidden: b"%d" % (len(own) + len(hidden))  # noqa: E731
    add("two different Content-Length", with_lengths(short, whole))
    add("two equal Content-Length", with_lengths(short, short))
    add("two lengths in one Content-Length",
        lambda tag: (head(tag, b"Content-Length: %d, %d" % (len(text_of(sale(tag, 1))), 999))
                     + text_of(sale(tag, 1)) + hidden_request(tag + "-hidden")))

    def length_and_coding(coding, version=b"HTTP/1.1", with_length=True, second_coding=None):
        def make(tag):
            own, hidden = text_of(sale(tag, 1)), hidden_request(tag + "-hidden")
            body = chunked(own)
            fields = [b"Transfer-Encoding: " + coding]
            if second_coding:
                fields.append(b"Transfer-Encoding: " + second_coding)
            if with_length:
                fields.append(b"Content-Length: %d" % len(body + hidden))
            return head(tag, *fields, version=version) + body + hidden
        return make

    add("Content-Length with chunked", length_and_coding(b"chunked"))
    add("Content-Length with identity", length_and_coding(b"identity"))
    add("an unknown coding before chunked", length_and_coding(b"gzip, chunked", with_length=False))
    add("two Transfer-Encoding", length_and_coding(b"chunked", with_length=False, second_coding=b"gzip"))
    add("chunked on HTTP/1.0", length_and_coding(b"chunked", version=b"HTTP/1.0", with_length=False))

    def hosts(*values):
        def make(tag):
            own = text_of(sale(tag, 1))
            fields = [b"Host: " + value for value in values[1:]] + [b"Content-Length: %d" % len(own)]
            return head(tag, *fields, host=values[0]) + own + hidden_request(tag + "-hidden")
        return make

    add("two Host", hosts(b"127.0.0.1", b"evil.example"))
    add("a Host with a port that is no number", hosts(b"127.0.0.1:84a1"))
    add("a Host with a port beyond 65535", hosts(b"127.0.0.1:99999"))

    def too_large(tag):
        # Chunks that add up past MaxBodyBytes, then a request after them.
        piece = b"F" * 1000
        body = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for _ in range(MAX_BODY // 1000 + 1)) + b"0\r\n\r\n"
        return head(tag, b"Transfer-Encoding: chunked") + body + hidden_request(tag + "-hidden")

    add("chunks past MaxBodyBytes", too_large, 413)
    return forms


def exchange_to_end(port, data):
    """Sends data in one write and reads until the server ends the
    connection: (the status of the first answer, everything received,
    whether the end came)."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # answered and closed before the whole write was taken
        received, ended = b"", False
        deadline = time.monotonic() + PATIENCE
        try:
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    ended = True
                    break
                received += chunk
        except ConnectionResetError:
            ended = True  # closed with unread bytes of ours: a reset
        except socket.timeout:
            pass
    status = int(received[9:12]) if received.startswith(b"HTTP/1.") and len(received) >= 12 else None
    return status, received, ended


@unittest.skipIf(on_wine(), "the Linux watcher")
class Smuggling(HttpCase):
    def setUp(self):
        self.http_keys = {"Listen": "127.0.0.1:%d" % free_port(), "MaxBodyBytes": MAX_BODY}
        super().setUp()
        self.shop.start()

    def test_each_ambiguous_request_is_refused_closed_and_prints_nothing(self):
        port = self.shop.port()
        for n, (what, make, status) in enumerate(smuggling_forms()):
            with self.subTest(what):
                tag = "smuggle-%d" % n
                got, received, ended = exchange_to_end(port, make(tag))
                self.assertEqual(got, status, "%s: %r" % (what, received[:400]))
                self.assertTrue(ended, "%s: the connection stays open" % what)
                self.assertEqual(len(re.findall(rb"HTTP/1\.[01] \d{3} ", received)), 1,
                                 "%s: more than one answer: %r" % (what, received))
                status_now = self.get("/v1/status").json()
                self.assertEqual(status_now["queue"], 0, what)
                self.assertEqual(self.journal_bodies(), [], "%s printed" % what)
                for key in (tag, tag + "-hidden"):
                    self.assertEqual(self.batch(key).status, 404, "%s: %s is kept" % (what, key))
        self.assert_only_printed([])

    def test_sound_framing_still_prints(self):
        """The same forms written soundly are served: one length, chunked
        alone, one Host with its port."""
        port = self.shop.port()
        printed = []
        for n, make in enumerate([
                lambda tag: head(tag, b"Content-Length: %d" % len(text_of(sale(tag, 1)))) + text_of(sale(tag, 1)),
                lambda tag: head(tag, b"Transfer-Encoding: chunked") + chunked(text_of(sale(tag, 1))),
                lambda tag: (head(tag, b"Content-Length: %d" % len(text_of(sale(tag, 1))),
                                  host=b"127.0.0.1:%d" % port) + text_of(sale(tag, 1)))]):
            tag = "sound-%d" % n
            got, received, _ = exchange_to_end(port, make(tag).replace(b"/v1/batches ", b"/v1/batches?wait=60 ")
                                               .replace(b"Content-Type: text/plain\r\n",
                                                        b"Content-Type: text/plain\r\nConnection: close\r\n", 1))
            self.assertEqual(got, 200, received[:400])
            printed += bodies_of(sale(tag, 1))
        self.assert_only_printed(printed)


if __name__ == "__main__":
    unittest.main()
