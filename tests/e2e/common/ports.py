"""Helpers the end-to-end scripts share."""
import random
import socket


def free_offset():
    """A port offset whose HTTP port nobody uses now."""
    for _ in range(50):
        offset = random.randint(10000, 30000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", 80 + offset))
            return offset
        except OSError:
            continue
        finally:
            s.close()
    return random.randint(10000, 30000)
