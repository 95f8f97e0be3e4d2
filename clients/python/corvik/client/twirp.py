"""Twirp calls in protocol-buffers encoding over urllib."""

import json
import socket
import urllib.error
import urllib.request

from google.protobuf.message import DecodeError

PACKAGE = "ai.brisel.corvik.v2"
CONTENT_TYPE = "application/protobuf"
DEFAULT_TIMEOUT_SECONDS = 60

ERROR_CODES = frozenset([
    "canceled", "unknown", "invalid_argument", "deadline_exceeded", "not_found", "bad_route",
    "already_exists", "permission_denied", "unauthenticated", "resource_exhausted",
    "failed_precondition", "aborted", "out_of_range", "unimplemented", "internal", "unavailable",
    "data_loss",
])


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    # A redirected call would be repeated without its body and with the session token, possibly
    # to another host; the redirect is reported as an error instead.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


_opener = urllib.request.build_opener(_NoRedirects)


class TwirpException(Exception):
    def __init__(self, code, message, meta=None):
        self.code = code
        self.message = message
        self.meta = dict(meta or {})
        super(TwirpException, self).__init__("twirp error {}: {}".format(code, message))


def route(server_address, service, method):
    return "{}/twirp/{}.{}/{}".format(server_address, PACKAGE, service, method)


def error_from_response(status, reason, body):
    """The RPC error a non-200 answer carries, or an "internal" one for anything else."""
    try:
        data = json.loads(body.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        data = None
    if isinstance(data, dict) and data.get("code") in ERROR_CODES:
        message = data.get("msg")
        meta = data.get("meta")
        if not isinstance(meta, dict):
            meta = {}
        return TwirpException(data["code"], message if isinstance(message, str) else "",
                              dict((str(k), str(v)) for k, v in meta.items()))
    return TwirpException(
        "internal",
        "Error from intermediary with HTTP status code {} {}".format(status, reason))


def call(url, request, response_class, headers, on_response_headers=None,
         timeout=DEFAULT_TIMEOUT_SECONDS):
    """POSTs the request and decodes the answer; every answer's headers go to on_response_headers."""
    http_request = urllib.request.Request(
        url, data=request.SerializeToString(), headers=headers, method="POST")
    try:
        with _opener.open(http_request, timeout=timeout) as response:
            body = response.read()
            status, reason, response_headers = response.status, response.reason, response.headers
    except urllib.error.HTTPError as e:
        try:
            body = e.read()
        finally:
            e.close()
        if on_response_headers is not None:
            on_response_headers(e.headers)
        raise error_from_response(e.code, e.reason, body)
    except (urllib.error.URLError, socket.timeout, ConnectionError) as e:
        # No answer at all (refused, unknown host, time-out, dropped connection): the RPC error
        # "unavailable" names the address instead of a transport traceback.
        reason = e.reason if isinstance(e, urllib.error.URLError) else e
        raise TwirpException("unavailable", "cannot reach {}: {}".format(url, reason)) from None
    if on_response_headers is not None:
        on_response_headers(response_headers)
    # Anything but a response, such as the web page a wrong address gets, is no empty answer.
    content_type = response_headers.get("Content-Type", "").split(";")[0].strip().lower()
    if status != 200 or content_type != CONTENT_TYPE:
        raise error_from_response(status, reason, body)
    try:
        return response_class.FromString(body)
    except DecodeError as e:
        raise TwirpException("internal", "failed to decode {} response: {}".format(
            response_class.DESCRIPTOR.full_name, e))
