"""A session made before fork() and used on both sides: by os.fork and by a
multiprocessing pool with the fork start method."""

import gc
import json
import multiprocessing
import os

import pytest

from conftest import DOMAIN_ID
from helpers import column, table

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")


def round_trip(session, marker):
    """Writes one row holding `marker` and reads it back: the capsule ids and the rows."""
    bundle, ids = session.encapsulate([column("name"), column("note")], table([[marker, "x"]]), "writer", None, [],
                                      "extra")
    capsule, refused = session.open_capsule(None, bundle, "reader")
    assert refused == []
    _, _, rows, _ = capsule.read_all({})
    return ids, rows


def in_child(body):
    """Runs body() in a forked child; its exit code (1 when body raised or returned false)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if body() else 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_parent_and_child_each_get_their_own_answers(session):
    round_trip(session, "parent")
    assert in_child(lambda: round_trip(session, "child")[1] == [[b"child", b"x"]]) == 0
    assert round_trip(session, "parent again")[1] == [[b"parent again", b"x"]]


def test_a_child_that_only_drops_the_session_leaves_the_parents_alone(service_env):
    from solvantrix_engine import PySession

    held = {"session": PySession(DOMAIN_ID)}
    round_trip(held["session"], "parent")

    def drop():
        held.clear()  # the child's last reference: its copy of the session goes
        gc.collect()
        return True

    assert in_child(drop) == 0
    assert round_trip(held["session"], "parent again")[1] == [[b"parent again", b"x"]]


def test_a_child_never_writes_under_a_data_key_of_its_parent(session, service_env):
    service_env.configure(key_reuse_ttl=600)
    write = lambda: session.encapsulate([column("c")], table([["v"]]), "writer", None, [], "")[1]
    parent_ids = write()
    assert len(set(parent_ids)) == 1  # the extras capsule and the data share one key

    read_end, write_end = os.pipe()

    def child():
        os.close(read_end)
        os.write(write_end, json.dumps(write()).encode())
        return True

    assert in_child(child) == 0
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        child_ids = json.loads(pipe.read())
    assert set(child_ids).isdisjoint(parent_ids)
    assert write() == parent_ids  # the parent goes on with its key


_SESSION = None


def _worker(i):
    ids, rows = round_trip(_SESSION, f"w{i}")
    return rows == [[f"w{i}".encode(), b"x"]] and len(ids) == 2


def test_a_fork_pool_shares_a_session_made_before_it(session):
    global _SESSION
    _SESSION = session
    try:
        round_trip(session, "warm")  # a kept-alive connection before the fork
        with multiprocessing.get_context("fork").Pool(4) as pool:
            results = pool.map(_worker, range(40))
        assert results == [True] * 40
        assert round_trip(session, "after")[1] == [[b"after", b"x"]]
    finally:
        _SESSION = None
