"""A small Twirp server on a local port that stands in for Corvik's public interface."""

import http.server
import json
import threading

from corvik.client.proto.v2 import (image_service_pb2, instance_type_service_pb2,
                                    login_service_pb2, system_service_pb2, tag_service_pb2)

PREFIX = "/twirp/ai.brisel.corvik.v2."
_MODULES = (image_service_pb2, instance_type_service_pb2, login_service_pb2, system_service_pb2,
            tag_service_pb2)

API_KEY_ID = "key-id-1"
API_SECRET_KEY = "secret-1"


def _methods():
    methods = {}
    for module in _MODULES:
        for service in module.DESCRIPTOR.services_by_name.values():
            for method in service.methods:
                methods[service.name + "/" + method.name] = (
                    getattr(module, method.input_type.name),
                    getattr(module, method.output_type.name))
    return methods


METHODS = _methods()


class TwirpError(object):
    STATUS = {"not_found": 404, "failed_precondition": 412, "invalid_argument": 400,
              "internal": 500, "unauthenticated": 401}

    def __init__(self, code, msg, meta=None):
        self.code, self.msg, self.meta = code, msg, meta


class RawAnswer(object):
    def __init__(self, status, body, headers=None):
        self.status, self.body, self.headers = status, body, headers or {}


class Call(object):
    def __init__(self, method, headers, request):
        self.method = method      # "SystemService/Get"
        self.headers = headers    # the request's headers (case-insensitive names)
        self.request = request    # the decoded request message


class FakeCorvik(object):
    """Answers the routes given with on(); records every call it receives.

    Every answer but the log-in's carries a fresh X-Corvik-Token, as the real request
    authentication does, unless renew_tokens is False.
    """

    def __init__(self):
        self.calls = []
        self.problems = []
        self.renew_tokens = True
        self._answers = {}
        self._tokens = 0
        self._logins = 0
        self._lock = threading.Lock()
        self.on("LoginService/LoginWithApiKeys", self._login)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _handler(self))
        server.daemon_threads = True
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, args=(0.02,), daemon=True)

    @property
    def address(self):
        return "http://127.0.0.1:{}".format(self._server.server_address[1])

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def on(self, method, answer):
        """answer: a response message, a TwirpError, a RawAnswer, or a callable(Call) giving one;
        a list gives its entries one call after another, the last one for good."""
        self._answers[method] = list(answer) if isinstance(answer, list) else [answer]

    def calls_of(self, method):
        return [c for c in self.calls if c.method == method]

    def methods_called(self):
        return [c.method for c in self.calls]

    def _login(self, call):
        if (call.request.api_key_id, call.request.api_secret_key) != (API_KEY_ID, API_SECRET_KEY):
            return login_service_pb2.LoginResponse(ok=False, error="Invalid API key pair")
        with self._lock:
            self._logins += 1
            token = "login-token-{}".format(self._logins)
        return login_service_pb2.LoginResponse(
            ok=True, token=token, user=login_service_pb2.LoginUser(id="u-1", name="Script"))

    def _answer(self, method, call):
        with self._lock:
            queue = self._answers.get(method)
            if not queue:
                return None
            answer = queue.pop(0) if len(queue) > 1 else queue[0]
        return answer(call) if callable(answer) else answer

    def _next_token(self):
        with self._lock:
            self._tokens += 1
            return "renewed-token-{}".format(self._tokens)


def _handler(fake):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self._send(405, b"", {})

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            headers = self.headers  # case-insensitive, as HTTP header names are
            if not self.path.startswith(PREFIX) or self.path[len(PREFIX):] not in METHODS:
                fake.problems.append("unknown route " + self.path)
                return self._error(TwirpError("bad_route", "no handler for " + self.path))
            method = self.path[len(PREFIX):]
            for name, want in (("Content-Type", "application/protobuf"),
                               ("X-CORVIK-CLIENT", "python")):
                if self.headers.get(name) != want:
                    fake.problems.append("{}: {} was {!r}".format(method, name,
                                                                  self.headers.get(name)))
            request_class, response_class = METHODS[method]
            call = Call(method, headers, request_class.FromString(body))
            fake.calls.append(call)
            answer = fake._answer(method, call)
            if answer is None:
                return self._error(TwirpError("unimplemented", "no answer for " + method))
            if isinstance(answer, TwirpError):
                return self._error(answer)
            if isinstance(answer, RawAnswer):
                return self._send(answer.status, answer.body, answer.headers)
            if not isinstance(answer, response_class):
                fake.problems.append("{} answered with {}".format(method, type(answer).__name__))
            self._send(200, answer.SerializeToString(), {"Content-Type": "application/protobuf"})

        def _error(self, error):
            body = {"code": error.code, "msg": error.msg}
            if error.meta:
                body["meta"] = error.meta
            self._send(TwirpError.STATUS.get(error.code, 500), json.dumps(body).encode(),
                       {"Content-Type": "application/json"})

        def _send(self, status, body, headers):
            self.send_response(status)
            if fake.renew_tokens and not self.path.endswith("/LoginWithApiKeys"):
                self.send_header("X-Corvik-Token", fake._next_token())
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler
