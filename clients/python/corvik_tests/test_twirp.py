"""How answers that are not a response become errors."""

import socket

import pytest

from corvik.client import TagsClient, TwirpException
from corvik.client.auth import Authorizer
from corvik_tests.fake_server import RawAnswer, TwirpError


@pytest.mark.parametrize("answer, code, message, meta", [
    (TwirpError("failed_precondition", "Unauthorized"), "failed_precondition", "Unauthorized", {}),
    (TwirpError("internal", "boom", {"cause": "dbError"}), "internal", "boom", {"cause": "dbError"}),
    (RawAnswer(502, b"<html>Bad Gateway</html>", {"Content-Type": "text/html"}), "internal",
     "Error from intermediary with HTTP status code 502 Bad Gateway", {}),
    # JSON, but not an RPC error body: an unknown code word.
    (RawAnswer(503, b'{"code": "NOT_FOUND", "msg": "x"}'), "internal",
     "Error from intermediary with HTTP status code 503 Service Unavailable", {}),
    (RawAnswer(404, b"[1, 2]"), "internal",
     "Error from intermediary with HTTP status code 404 Not Found", {}),
    (RawAnswer(200, b"\xff\xff\xff", {"Content-Type": "application/protobuf"}), "internal",
     None, {}),
    # A success that is not a response: what a wrong address gets from a web server.
    (RawAnswer(200, b"<!DOCTYPE html><html></html>", {"Content-Type": "text/html"}), "internal",
     "Error from intermediary with HTTP status code 200 OK", {}),
    (RawAnswer(200, b""), "internal", "Error from intermediary with HTTP status code 200 OK", {}),
    # Not followed: the token would go along to wherever the answer points.
    (RawAnswer(302, b"", {"Location": "/elsewhere"}), "internal",
     "Error from intermediary with HTTP status code 302 Found", {}),
])
def test_error_answers_raise_twirp_exception(corvik, authorizer, answer, code, message, meta):
    corvik.on("TagService/List", answer)
    with pytest.raises(TwirpException) as raised:
        TagsClient(corvik.address, authorizer).list()
    assert raised.value.code == code
    if message is not None:
        assert raised.value.message == message
    assert raised.value.meta == meta


def test_an_error_answer_still_renews_the_token(corvik, authorizer):
    corvik.on("TagService/List", TwirpError("internal", "boom"))
    with pytest.raises(TwirpException):
        TagsClient(corvik.address, authorizer).list()
    assert authorizer.token == "renewed-token-1"


def test_an_unreachable_server_is_an_unavailable_error():
    with socket.socket() as s:  # a port that nothing listens on
        s.bind(("127.0.0.1", 0))
        address = "http://127.0.0.1:%d" % s.getsockname()[1]
    with pytest.raises(TwirpException) as raised:
        Authorizer(address, "key-id", "secret")
    assert raised.value.code == "unavailable"
    assert raised.value.message.startswith(
        "cannot reach %s/twirp/ai.brisel.corvik.v2.LoginService/LoginWithApiKeys: " % address)
    assert "refused" in raised.value.message
