"""A small LDAP server that behaves like Active Directory where the sign-in relies on it.

slapd refuses a simple bind by user principal name; this server accepts one, as Active Directory
does. It speaks LDAPv3 over BER for the few operations the sign-in sends: bind (simple), search
(equality, presence, and, or, not filters), unbind and the StartTLS extended operation.

  ad_ldap_server.py --port P --tls-port T --cert C --key K --data JSON --dir DIR

P is plain LDAP (StartTLS offered), T is LDAP over TLS from the first byte. JSON holds
{"entries": [{"dn": ..., "password": ..., "attributes": [[name, [value, ...]], ...]}]}; a value
written "hex:..." is raw bytes. Like Active Directory, a bind with an empty password is an
unauthenticated bind that succeeds, and searches need a bind with a password first. Every
operation is logged to DIR/ad.log as one line ("BIND name=... result=... tls=yes|no", "SEARCH ...",
"STARTTLS ..."); DIR/ready appears once both ports listen. Runs until killed.
"""
import argparse
import json
import os
import socket
import socketserver
import ssl
import threading

START_TLS_OID = b"1.3.6.1.4.1.1466.20037"
SUCCESS, OPERATIONS_ERROR, PROTOCOL_ERROR, INVALID_CREDENTIALS, UNWILLING = 0, 1, 2, 49, 53


# --- BER -----------------------------------------------------------------------------------------

def enc_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + enc_len(len(content)) + content


def enc_int(v, tag=0x02):
    return tlv(tag, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def octets(b, tag=0x04):
    return tlv(tag, b if isinstance(b, bytes) else b.encode())


def parse(buf, pos=0):
    """One element of buf at pos: (tag, content, position after it)."""
    tag = buf[pos]
    n = buf[pos + 1]
    pos += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(buf[pos:pos + k], "big")
        pos += k
    if pos + n > len(buf):
        raise ValueError("truncated element")
    return tag, buf[pos:pos + n], pos + n


def elements(buf):
    out, pos = [], 0
    while pos < len(buf):
        tag, content, pos = parse(buf, pos)
        out.append((tag, content))
    return out


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_message(sock):
    """One whole LDAPMessage, reading no byte beyond it (StartTLS takes over the socket next)."""
    head = read_exact(sock, 2)
    n = head[1]
    if n & 0x80:
        extra = read_exact(sock, n & 0x7F)
        head += extra
        n = int.from_bytes(extra, "big")
    return parse(head + read_exact(sock, n))[1]


def result(tag, code, diag="", extra=b""):
    return tlv(tag, enc_int(code, 0x0A) + octets(b"") + octets(diag) + extra)


# --- directory -----------------------------------------------------------------------------------

def norm_dn(dn):
    return ",".join(part.strip().lower() for part in dn.split(","))


def value_bytes(v):
    return bytes.fromhex(v[4:]) if v.startswith("hex:") else v.encode()


class Directory:
    def __init__(self, path):
        with open(path) as f:
            data = json.load(f)
        self.entries = []
        for e in data["entries"]:
            attrs = [(name, [value_bytes(v) for v in vals]) for name, vals in e["attributes"]]
            self.entries.append({"dn": e["dn"], "password": e.get("password"), "attrs": attrs})

    @staticmethod
    def values(entry, name):
        for n, vals in entry["attrs"]:
            if n.lower() == name.lower():
                return vals
        return None

    def bind_entry(self, name):
        for e in self.entries:
            upn = self.values(e, "userPrincipalName") or []
            if norm_dn(e["dn"]) == norm_dn(name) or name.lower().encode() in [u.lower() for u in upn]:
                return e
        return None

    def in_scope(self, entry, base, scope):
        dn, base = norm_dn(entry["dn"]), norm_dn(base)
        if scope == 0:
            return dn == base
        if not dn.endswith("," + base) and dn != base:
            return False
        if scope == 1:
            return dn != base and dn[: -len(base) - 1].count(",") == 0
        return True


class Unsupported(Exception):
    pass


def matches(entry, flt):
    tag, content = flt
    if tag == 0xA0:
        return all(matches(entry, f) for f in elements(content))
    if tag == 0xA1:
        return any(matches(entry, f) for f in elements(content))
    if tag == 0xA2:
        return not matches(entry, parse(content)[:2])
    if tag == 0xA3:
        (_, attr), (_, value) = elements(content)
        vals = Directory.values(entry, attr.decode()) or []
        return value.lower() in [v.lower() for v in vals]
    if tag == 0x87:
        return Directory.values(entry, content.decode()) is not None
    raise Unsupported("filter type 0x%02x" % tag)


def describe(flt):
    tag, content = flt
    if tag in (0xA0, 0xA1):
        return "(" + ("&" if tag == 0xA0 else "|") + "".join(describe(f) for f in elements(content)) + ")"
    if tag == 0xA2:
        return "(!" + describe(parse(content)[:2]) + ")"
    if tag == 0xA3:
        (_, attr), (_, value) = elements(content)
        return "(%s=%s)" % (attr.decode(), value.decode(errors="replace"))
    if tag == 0x87:
        return "(%s=*)" % content.decode()
    return "(?0x%02x)" % tag


# --- server --------------------------------------------------------------------------------------

class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        srv = self.server
        sock = self.request
        tls = False
        if srv.implicit_tls:
            try:
                sock = srv.ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                srv.log("TLS handshake failed: %s" % e)
                return
            tls = True
        bound = False
        try:
            while True:
                msg = elements(read_message(sock))
                msgid = int.from_bytes(msg[0][1], "big", signed=True)
                tag, op = msg[1]

                def send(*ops):
                    for o in ops:
                        sock.sendall(tlv(0x30, enc_int(msgid) + o))

                if tag == 0x42:  # unbind
                    return
                if tag == 0x60:  # bind
                    parts = elements(op)
                    name = parts[1][1].decode()
                    if parts[2][0] != 0x80:
                        code = UNWILLING
                    else:
                        password = parts[2][1].decode()
                        entry = srv.directory.bind_entry(name)
                        if password == "":
                            code, bound = SUCCESS, False  # unauthenticated bind
                        elif entry and entry["password"] and entry["password"] == password:
                            code, bound = SUCCESS, True
                        else:
                            code, bound = INVALID_CREDENTIALS, False
                    srv.log("BIND name=%s result=%d tls=%s" % (name, code, "yes" if tls else "no"))
                    send(result(0x61, code))
                elif tag == 0x63:  # search
                    parts = elements(op)
                    base = parts[0][1].decode()
                    scope = int.from_bytes(parts[1][1], "big")
                    flt = parts[6]
                    attrs = [a.decode() for _, a in elements(parts[7][1])]
                    srv.log("SEARCH base=%s filter=%s attrs=%s tls=%s"
                            % (base, describe(flt), ",".join(attrs), "yes" if tls else "no"))
                    if not bound:
                        send(result(0x65, OPERATIONS_ERROR, "a successful bind must be completed"))
                        continue
                    try:
                        found = [e for e in srv.directory.entries
                                 if srv.directory.in_scope(e, base, scope) and matches(e, flt)]
                    except Unsupported as e:
                        send(result(0x65, UNWILLING, str(e)))
                        continue
                    wanted = {a.lower() for a in attrs}
                    every = not attrs or "*" in wanted
                    for e in found:
                        chosen = [(n, v) for n, v in e["attrs"] if every or n.lower() in wanted]
                        body = b"".join(
                            tlv(0x30, octets(n) + tlv(0x31, b"".join(octets(x) for x in v)))
                            for n, v in chosen)
                        send(tlv(0x64, octets(e["dn"]) + tlv(0x30, body)))
                    send(result(0x65, SUCCESS))
                elif tag == 0x77:  # extended
                    name = elements(op)[0][1]
                    if name != START_TLS_OID:
                        send(result(0x78, PROTOCOL_ERROR, "unsupported extended operation"))
                        continue
                    if tls:
                        send(result(0x78, OPERATIONS_ERROR, "TLS already in place"))
                        continue
                    srv.log("STARTTLS")
                    send(result(0x78, SUCCESS, extra=octets(START_TLS_OID, 0x8A)))
                    try:
                        sock = srv.ctx.wrap_socket(sock, server_side=True)
                    except (ssl.SSLError, OSError) as e:
                        srv.log("TLS handshake failed: %s" % e)
                        return
                    tls = True
                elif tag == 0x50:  # abandon: nothing to answer
                    continue
                else:
                    srv.log("UNSUPPORTED 0x%02x" % tag)
                    send(result(0x78, PROTOCOL_ERROR, "unsupported operation"))
        except (EOFError, ConnectionError, ssl.SSLError, OSError):
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, port, implicit_tls, shared):
        self.implicit_tls = implicit_tls
        self.directory, self.ctx, self.log = shared
        super().__init__(("127.0.0.1", port), Handler)


def main():
    ap = argparse.ArgumentParser()
    for flag in ("--port", "--tls-port"):
        ap.add_argument(flag, type=int, required=True)
    for flag in ("--cert", "--key", "--data", "--dir"):
        ap.add_argument(flag, required=True)
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    lock = threading.Lock()
    log_file = open(os.path.join(args.dir, "ad.log"), "a")

    def log(line):
        with lock:
            log_file.write(line + "\n")
            log_file.flush()

    shared = (Directory(args.data), ctx, log)
    servers = [Server(args.port, False, shared), Server(args.tls_port, True, shared)]
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    open(os.path.join(args.dir, "ready"), "w").close()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
