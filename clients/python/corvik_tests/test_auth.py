"""Construction, log-in, the headers of every call and the token's renewal."""

import pytest

from corvik.client import (AuthError, Authorizer, BaseCloudClient, ImagesClient, SystemsClient,
                           TagsClient, __version__)
from corvik.client.proto.v2 import image_service_pb2, tag_service_pb2
from corvik_tests.fake_server import API_KEY_ID, API_SECRET_KEY


class Clock(object):
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def test_construction_from_the_environment(corvik, monkeypatch):
    monkeypatch.setenv("CORVIK_SERVER_ADDRESS", corvik.address + "//")
    monkeypatch.setenv("CORVIK_API_KEY_ID", API_KEY_ID)
    monkeypatch.setenv("CORVIK_API_SECRET_KEY", API_SECRET_KEY)
    client = TagsClient()
    assert client.server_address == corvik.address
    # The log-in happens at construction.
    assert corvik.methods_called() == ["LoginService/LoginWithApiKeys"]
    login = corvik.calls[0].request
    assert (login.api_key_id, login.api_secret_key) == (API_KEY_ID, API_SECRET_KEY)
    assert client.authorizer.token == "login-token-1"
    assert client.authorizer.user.id == "u-1"


def test_arguments_win_over_the_environment(corvik, monkeypatch):
    monkeypatch.setenv("CORVIK_SERVER_ADDRESS", "http://127.0.0.1:1")
    monkeypatch.setenv("CORVIK_API_KEY_ID", "wrong")
    monkeypatch.setenv("CORVIK_API_SECRET_KEY", "wrong")
    client = TagsClient(corvik.address + "/", api_key_id=API_KEY_ID, api_secret_key=API_SECRET_KEY)
    assert client.server_address == corvik.address
    assert client.authorizer.token == "login-token-1"


@pytest.mark.parametrize("env, message", [
    ({"CORVIK_API_KEY_ID": "k", "CORVIK_API_SECRET_KEY": "s"}, "server_address must be set"),
    ({"CORVIK_SERVER_ADDRESS": "http://127.0.0.1:1", "CORVIK_API_SECRET_KEY": "s"},
     "api_key_id must be set"),
    ({"CORVIK_SERVER_ADDRESS": "http://127.0.0.1:1", "CORVIK_API_KEY_ID": "k"},
     "api_secret_key must be set"),
])
def test_missing_settings_fail_construction_before_any_call(env, message, monkeypatch):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=message):
        TagsClient()


def test_unknown_cloud_is_refused(authorizer):
    with pytest.raises(ValueError, match="cloud must be one of aws, azure but was 'gcp'"):
        ImagesClient("gcp", authorizer.server_address, authorizer)
    assert BaseCloudClient("azure", authorizer.server_address, authorizer).cloud_name == \
        "Microsoft Azure"


def test_wrong_key_pair_raises_auth_error(corvik):
    with pytest.raises(AuthError) as raised:
        SystemsClient("aws", corvik.address, api_key_id=API_KEY_ID, api_secret_key="nope")
    assert str(raised.value) == "Error occurred during login: Invalid API key pair"


def test_every_call_carries_the_client_headers_and_the_current_token(corvik, authorizer):
    corvik.on("ImageService/List", image_service_pb2.ListImagesResponse())
    client = ImagesClient("azure", corvik.address, authorizer)
    client.list_available()
    client.list_available()
    first, second = corvik.calls_of("ImageService/List")
    for call in (first, second):
        assert call.headers["Content-Type"] == "application/protobuf"
        assert call.headers["X-CORVIK-CLIENT"] == "python"
        assert call.headers["X-CORVIK-CLIENT-VERSION"] == __version__
        assert call.request.cloud == "azure"
    # The first call sends the log-in's token, the next one the token the first answer renewed.
    assert first.headers["X-Corvik-Token"] == "login-token-1"
    assert second.headers["X-Corvik-Token"] == "renewed-token-1"


def test_logs_in_again_when_the_last_renewal_is_more_than_ten_minutes_old(corvik):
    clock = Clock()
    authorizer = Authorizer(corvik.address, API_KEY_ID, API_SECRET_KEY, clock=clock)
    corvik.on("TagService/List", tag_service_pb2.TagsListResponse())
    client = TagsClient(corvik.address, authorizer)

    clock.now += 600  # exactly ten minutes: still fresh
    client.list()
    clock.now += 599  # the answer above renewed the token
    client.list()
    assert corvik.methods_called() == ["LoginService/LoginWithApiKeys", "TagService/List",
                                       "TagService/List"]

    clock.now += 601
    client.list()
    assert corvik.methods_called()[-2:] == ["LoginService/LoginWithApiKeys", "TagService/List"]
    assert corvik.calls[-1].headers["X-Corvik-Token"] == "login-token-2"


def test_an_answer_without_a_token_leads_to_a_new_log_in(corvik, authorizer):
    corvik.on("TagService/List", tag_service_pb2.TagsListResponse())
    client = TagsClient(corvik.address, authorizer)
    corvik.renew_tokens = False
    client.list()
    assert authorizer.token is None
    client.list()
    assert corvik.methods_called() == ["LoginService/LoginWithApiKeys", "TagService/List",
                                       "LoginService/LoginWithApiKeys", "TagService/List"]
    assert corvik.calls[-1].headers["X-Corvik-Token"] == "login-token-2"


def test_clients_share_one_authorizer(corvik, authorizer):
    corvik.on("ImageService/List", image_service_pb2.ListImagesResponse())
    corvik.on("TagService/List", tag_service_pb2.TagsListResponse())
    ImagesClient("aws", corvik.address, authorizer).list_available()
    TagsClient(corvik.address, authorizer).list()
    assert corvik.methods_called().count("LoginService/LoginWithApiKeys") == 1


def test_the_secret_stays_out_of_the_authorizer_repr(authorizer):
    assert API_SECRET_KEY not in repr(authorizer)
