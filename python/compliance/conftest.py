"""SQLAlchemy's dialect compliance suite (sqlalchemy.testing.suite) through
its own pytest plugin. The URL comes from --dburi (python/compliance/run.sh).

The suite sets a backend up through provisioning hooks named after the URL's
backend. SQLite's (for pysqlite) make database files beside the tests and
delete every file the connection has open after each test class: on a server
that would delete the served file under it. The vornhold backend's hooks
here do nothing of the kind: the server's one database is the test database.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from sqlalchemy.dialects import registry  # noqa: E402

registry.register("vornhold", "vornhold.sqlalchemy", "VornholdDialect")

pytest.register_assert_rewrite("sqlalchemy.testing.assertions")

from sqlalchemy.testing import provision  # noqa: E402


@provision.generate_driver_url.for_db("vornhold")
def _driver_url(url, driver, query_str):
    return url


@provision.follower_url_from_main.for_db("vornhold")
def _follower_url(url, ident):
    return url


@provision.create_db.for_db("vornhold")
def _create_db(cfg, eng, ident):
    pass


@provision.drop_db.for_db("vornhold")
def _drop_db(cfg, eng, ident):
    pass


@provision.temp_table_keyword_args.for_db("vornhold")
def _temp_table_keyword_args(cfg, eng):
    return {"prefixes": ["TEMPORARY"]}


from sqlalchemy.testing.plugin.pytestplugin import *  # noqa: E402,F401,F403
