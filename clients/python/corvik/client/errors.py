"""Errors the clients raise besides ValueError and TwirpException."""


class AuthError(Exception):
    """The log-in with the API key pair was refused."""


class PreconditionFailedError(Exception):
    """The system is in a state that forbids the operation."""


class SystemFailedError(Exception):
    """The system reported the failed status while a wait expected another one."""


class ValidationFailedError(Exception):
    """The server refused the request's fields; `errors` holds (field, message) pairs."""

    def __init__(self, errors):
        self.errors = [(e.field, e.message) if hasattr(e, "field") else tuple(e) for e in errors]
        lines = ["Following validation errors occurred:"]
        lines.extend("{} - {}".format(field, message) for field, message in self.errors)
        super(ValidationFailedError, self).__init__("\n".join(lines))
