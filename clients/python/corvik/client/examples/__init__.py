"""Example scripts; each reads CORVIK_SERVER_ADDRESS, CORVIK_API_KEY_ID and CORVIK_API_SECRET_KEY.

Run one with: python3 -m corvik.client.examples.<name> [arguments]
"""

import sys


def run(main):
    """Calls main with the command's arguments; a failure the client reports ends it with its
    message and status 1 instead of a traceback."""
    from corvik.client import (AuthError, PreconditionFailedError, SystemFailedError,
                               TwirpException, ValidationFailedError)
    try:
        main(*sys.argv[1:])
    except (AuthError, PreconditionFailedError, SystemFailedError, TwirpException,
            ValidationFailedError, ValueError) as e:
        sys.exit("error: {}".format(e))
