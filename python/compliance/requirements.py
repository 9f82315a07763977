"""What SQLAlchemy's dialect compliance suite may expect of SQLite, the same
for the vornhold dialect and for SQLAlchemy's pysqlite beside it, so the two
runs' figures compare like with like."""

from sqlalchemy.testing import exclusions
from sqlalchemy.testing.requirements import SuiteRequirements

# Features SQLite has that the base class leaves off, and the base class's
# open features SQLite has too.
_OPEN = [
    "table_ddl_if_exists", "index_ddl_if_exists", "intersect", "except_", "window_functions",
    "ctes", "views", "temp_table_names", "has_temp_table", "temporary_views",
    "indexes_with_expressions", "check_constraint_reflection", "autocommit", "json_type",
    "savepoints", "update_from", "computed_columns", "computed_columns_stored",
    "computed_columns_virtual", "computed_columns_reflect_persisted",
    "foreign_key_constraint_option_reflection_ondelete",
    "foreign_key_constraint_option_reflection_onupdate",
    "fk_constraint_option_reflection_ondelete_noaction", "reflects_pk_names", "infinity_floats",
    "implicitly_named_constraints", "datetime_microseconds", "timestamp_microseconds",
    "time_microseconds", "unique_constraint_reflection",
]
# Features SQLite lacks; and the suite's "test_schema", an attached file that
# neither run provides. SQLite cannot put parentheses around a SELECT inside a
# UNION either.
_CLOSED = [
    "sequences", "schemas", "parens_in_union_contained_select_w_limit_offset",
    "parens_in_union_contained_select_wo_limit_offset",
]


class Requirements(SuiteRequirements):
    pass


# What the vornhold server refuses on its database handle, which every client
# shares: temporary tables and views (the suite's reflection fixtures make
# them when these are on). Off for the vornhold run only; pysqlite keeps them.
_NOT_ON_THE_SERVER = [
    "temp_table_names", "has_temp_table", "temporary_views", "temp_table_reflection",
    "temp_table_reflect_indexes",
]


def _off_on_the_server(config):
    return config.db.dialect.driver == "vornhold"


for _name in _OPEN:
    setattr(Requirements, _name, property(lambda self: exclusions.open()))
for _name in _CLOSED:
    setattr(Requirements, _name, property(lambda self: exclusions.closed()))
for _name in _NOT_ON_THE_SERVER:
    setattr(Requirements, _name, property(lambda self: exclusions.skip_if(_off_on_the_server)))
