"""pyserial's RFC 2217 server and client as the far ends of TARVE's
rfc2217 lines, each wired to a plain TCP socket (another TARVE's raw line)
for its serial data.

  PortServer: pyserial's own server (serial.rfc2217.PortManager) on a port
    of its own. Its serial port is a ScriptedPort: it keeps every setting the
    server makes, and its CTS, DSR, RI and DCD are the test's to set.
  PortClient: pyserial's rfc2217:// client, which opens TARVE's listener.

Every thread is a daemon and every socket closes with stop().
"""

import selectors
import socket
import threading
import time

import serial
import serial.rfc2217


class ScriptedPort:
    """The serial port under pyserial's server: the attributes PortManager
    sets and reads, each set kept in `history` as (name, value)."""

    SETTINGS = ("baudrate", "bytesize", "parity", "stopbits", "xonxoff", "rtscts", "dtr", "rts",
                "break_condition")

    def __init__(self):
        object.__setattr__(self, "history", [])
        object.__setattr__(self, "lock", threading.Lock())
        for name, value in (("baudrate", 9600), ("bytesize", 8), ("parity", "N"), ("stopbits", 1),
                            ("xonxoff", False), ("rtscts", False), ("dtr", False), ("rts", False),
                            ("break_condition", False), ("cts", True), ("dsr", True), ("ri", False),
                            ("cd", True)):
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        with self.lock:
            object.__setattr__(self, name, value)
            if name in self.SETTINGS:
                self.history.append((name, value))

    def set_lines(self, **lines):
        """The port's own inputs: cts, dsr, ri, cd."""
        for name, value in lines.items():
            object.__setattr__(self, name, value)

    def reset_input_buffer(self):
        with self.lock:
            self.history.append(("purge", "input"))

    def reset_output_buffer(self):
        with self.lock:
            self.history.append(("purge", "output"))

    def settings(self):
        with self.lock:
            return list(self.history)


def _connect(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class _Writer:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


class PortServer:
    """pyserial's RFC 2217 server on 127.0.0.1:`listen_port` for one client;
    the serial data goes to and from a TCP connection to `data_port`."""

    def __init__(self, listen_port, data_port):
        self.port = ScriptedPort()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", listen_port))
        self.listener.listen(1)
        self.data_port = data_port
        self.stopping = False
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            client, _ = self.listener.accept()
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            data = _connect(self.data_port)
            manager = serial.rfc2217.PortManager(self.port, _Writer(client))
            sel = selectors.DefaultSelector()
            sel.register(client, selectors.EVENT_READ, "client")
            sel.register(data, selectors.EVENT_READ, "data")
            while not self.stopping:
                for key, _ in sel.select(timeout=0.02):
                    chunk = key.fileobj.recv(4096)
                    if not chunk:
                        return
                    if key.data == "client":
                        serial_bytes = b"".join(manager.filter(chunk))
                        if serial_bytes:
                            data.sendall(serial_bytes)
                    else:
                        client.sendall(b"".join(manager.escape(chunk)))
                manager.check_modem_lines()
        except Exception as e:  # the test reports it
            self.error = e

    def stop(self):
        self.stopping = True
        self.listener.close()


class PortClient:
    """pyserial's rfc2217:// client on TARVE's listener at `port`, its serial
    data to and from a TCP connection to `data_port`."""

    def __init__(self, port, data_port, baudrate):
        self.serial = serial.serial_for_url(f"rfc2217://127.0.0.1:{port}", baudrate=baudrate, timeout=0.02)
        self.data = _connect(data_port)
        self.data.settimeout(0.02)
        self.stopping = False
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while not self.stopping:
                got = self.serial.read(self.serial.in_waiting or 1)
                if got:
                    self.data.sendall(got)
                try:
                    chunk = self.data.recv(4096)
                except socket.timeout:
                    continue
                if not chunk:
                    return
                self.serial.write(chunk)
        except Exception as e:  # the test reports it
            self.error = e

    def lines(self):
        """The far end's lines as the client sees them."""
        return {"cts": self.serial.cts, "dsr": self.serial.dsr, "ri": self.serial.ri, "cd": self.serial.cd}

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=2)
        self.serial.close()
        self.data.close()
