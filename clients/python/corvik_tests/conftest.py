import pytest

from corvik.client.auth import Authorizer
from corvik_tests.fake_server import API_KEY_ID, API_SECRET_KEY, FakeCorvik


@pytest.fixture
def corvik():
    fake = FakeCorvik().start()
    yield fake
    fake.stop()
    # Every request the client sent used a known route and the fixed headers.
    assert fake.problems == []


@pytest.fixture
def authorizer(corvik):
    return Authorizer(corvik.address, API_KEY_ID, API_SECRET_KEY)


@pytest.fixture(autouse=True)
def no_corvik_environment(monkeypatch):
    for name in ("CORVIK_SERVER_ADDRESS", "CORVIK_API_KEY_ID", "CORVIK_API_SECRET_KEY"):
        monkeypatch.delenv(name, raising=False)
