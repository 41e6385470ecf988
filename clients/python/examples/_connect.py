"""Where the examples connect: $TESSIVO_URL (default ws://127.0.0.1:8080/rpc) with the
password in $TESSIVO_PASSWORD, or asked for."""

import getpass
import os

URL = os.environ.get("TESSIVO_URL", "ws://127.0.0.1:8080/rpc")


def password() -> str:
    return os.environ.get("TESSIVO_PASSWORD") or getpass.getpass(f"Password for {URL}: ")
