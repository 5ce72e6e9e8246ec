"""A raw TCP server that speaks broken or unusual ZMTP, for the socket's fault cases.

argv: mode. zmtp2 (greeting of major version 2), plain (PLAIN mechanism), http (an HTTP error
page), dealer (READY as DEALER), no-socket-type (READY without properties), error (an ERROR
command), ping (a PING command before a good reply), huge (a long frame of 2^26 bytes),
silent (accepts and says nothing), short (answers 10 bytes and waits)."""
import socket
import struct
import sys
import time

MODE = sys.argv[1]


def greeting(major=3, mechanism=b"NULL"):
    return (b"\xff" + b"\x00" * 7 + b"\x01" + b"\x7f" + bytes([major, 0]) +
            mechanism.ljust(20, b"\x00") + b"\x01" + b"\x00" * 31)


def command(name, data=b""):
    body = bytes([len(name)]) + name + data
    return bytes([0x04, len(body)]) + body


def props(entries):
    out = b""
    for name, value in entries:
        out += bytes([len(name)]) + name + struct.pack(">I", len(value)) + value
    return out


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve(conn):
    if MODE == "silent":
        time.sleep(60)
        return
    if MODE == "short":
        conn.sendall(b"\xff" + b"\x00" * 9)
        time.sleep(60)
        return
    if MODE == "http":
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n" + b"<html>" * 20)
        time.sleep(1)
        return
    recv_exact(conn, 64)
    conn.sendall(greeting(2 if MODE == "zmtp2" else 3, b"PLAIN" if MODE == "plain" else b"NULL"))
    if MODE in ("zmtp2", "plain"):
        time.sleep(1)
        return
    flags, size = recv_exact(conn, 2)
    recv_exact(conn, size)  # the client's READY
    if MODE == "error":
        conn.sendall(command(b"ERROR", bytes([12]) + b"no access ok"))
        time.sleep(1)
        return
    if MODE == "dealer":
        conn.sendall(command(b"READY", props([(b"Socket-Type", b"DEALER")])))
        time.sleep(1)
        return
    conn.sendall(command(b"READY", b"" if MODE == "no-socket-type"
                         else props([(b"Socket-Type", b"REP")])))
    # The request: delimiter, then the body frame.
    recv_exact(conn, 2)
    flags, = recv_exact(conn, 1)
    size = struct.unpack(">Q", recv_exact(conn, 8))[0] if flags & 0x02 else recv_exact(conn, 1)[0]
    body = recv_exact(conn, size)
    if MODE == "huge":
        conn.sendall(b"\x01\x00" + b"\x02" + struct.pack(">Q", 2 ** 26))
        time.sleep(1)
        return
    if MODE == "ping":
        conn.sendall(command(b"PING", b"\x00\x00"))
    conn.sendall(b"\x01\x00" + bytes([0x00, len(body)]) + body)
    time.sleep(1)


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        try:
            serve(conn)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()


main()
