"""Log-in with an API key pair and the session token every call carries."""

import os
import time

from . import twirp
from .errors import AuthError
from .proto.v2 import login_service_pb2
from .version import __version__

TOKEN_HEADER = "X-Corvik-Token"
# A token older than this is renewed by logging in again before the next call.
TOKEN_REFRESH_SECONDS = 10 * 60


def server_address_from(server_address):
    address = server_address or os.environ.get("CORVIK_SERVER_ADDRESS")
    if not address:
        raise ValueError(
            "server_address must be set: pass it or set CORVIK_SERVER_ADDRESS")
    return address.rstrip("/")


class Authorizer(object):
    """Holds the key pair, the current token and the signed-in user of one server."""

    def __init__(self, server_address=None, api_key_id=None, api_secret_key=None, login=True,
                 timeout=twirp.DEFAULT_TIMEOUT_SECONDS, clock=time.monotonic):
        self.server_address = server_address_from(server_address)
        self._api_key_id = api_key_id or os.environ.get("CORVIK_API_KEY_ID")
        if not self._api_key_id:
            raise ValueError("api_key_id must be set")
        self._api_secret_key = api_secret_key or os.environ.get("CORVIK_API_SECRET_KEY")
        if not self._api_secret_key:
            raise ValueError("api_secret_key must be set")
        self.timeout = timeout
        self._clock = clock
        self.token = None
        self.user = None
        self._token_time = None
        if login:
            self.login()

    def __repr__(self):
        # The secret stays out of reprs and tracebacks.
        return "Authorizer(server_address={!r}, api_key_id={!r})".format(
            self.server_address, self._api_key_id)

    def login(self):
        request = login_service_pb2.LoginWithApiKeysRequest(
            api_key_id=self._api_key_id, api_secret_key=self._api_secret_key)
        response = self._send(self.server_address, "LoginService", "LoginWithApiKeys", request,
                              login_service_pb2.LoginResponse)
        if not response.ok:
            raise AuthError("Error occurred during login: " + response.error)
        self.token = response.token
        self.user = response.user
        self._token_time = self._clock()

    def needs_login(self):
        # A lost token (an answer without the header) would fail every later call until the
        # refresh time, so it is renewed at once as well.
        return (not self.token or self._token_time is None
                or self._clock() - self._token_time > TOKEN_REFRESH_SECONDS)

    def call(self, server_address, service, method, request, response_class):
        if self.needs_login():
            self.login()
        return self._send(server_address, service, method, request, response_class)

    def headers(self):
        headers = {
            "Content-Type": twirp.CONTENT_TYPE,
            "X-CORVIK-CLIENT": "python",
            "X-CORVIK-CLIENT-VERSION": __version__,
        }
        if self.token:
            headers[TOKEN_HEADER] = self.token
        return headers

    def _send(self, server_address, service, method, request, response_class):
        return twirp.call(twirp.route(server_address, service, method), request, response_class,
                          self.headers(), self._note_response, self.timeout)

    def _note_response(self, headers):
        token = headers.get(TOKEN_HEADER) if headers is not None else None
        self.token = token or None
        if token:
            self._token_time = self._clock()
