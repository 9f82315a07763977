"""What SQLAlchemy's dialect compliance suite may expect of SQLite, the same
for the vornhold dialect and for SQLAlchemy's pysqlite beside it, so the two
runs' figures compare like with like."""

from sqlalchemy.testing import exclusions
from sqlalchemy.testing.requirements import SuiteRequirements

_open = exclusions.open


class Requirements(SuiteRequirements):
    # Features SQLite has that the base class leaves off.
    table_ddl_if_exists = property(lambda self: _open())
    index_ddl_if_exists = property(lambda self: _open())
    intersect = property(lambda self: _open())
    except_ = property(lambda self: _open())
    window_functions = property(lambda self: _open())
    ctes = property(lambda self: _open())
    views = property(lambda self: _open())
    temp_table_names = property(lambda self: _open())
    has_temp_table = property(lambda self: _open())
    temporary_views = property(lambda self: _open())
    indexes_with_expressions = property(lambda self: _open())
    check_constraint_reflection = property(lambda self: _open())
    autocommit = property(lambda self: _open())
    json_type = property(lambda self: _open())
    savepoints = property(lambda self: _open())
    update_from = property(lambda self: _open())
    computed_columns = property(lambda self: _open())
    computed_columns_stored = property(lambda self: _open())
    computed_columns_virtual = property(lambda self: _open())
    computed_columns_reflect_persisted = property(lambda self: _open())
    foreign_key_constraint_option_reflection_ondelete = property(lambda self: _open())
    foreign_key_constraint_option_reflection_onupdate = property(lambda self: _open())
    fk_constraint_option_reflection_ondelete_noaction = property(lambda self: _open())
    reflects_pk_names = property(lambda self: _open())
    infinity_floats = property(lambda self: _open())
    # Features SQLite lacks that the base class leaves on.
    sequences = property(lambda self: exclusions.closed())
    implicitly_named_constraints = property(lambda self: _open())
    datetime_microseconds = property(lambda self: _open())
    timestamp_microseconds = property(lambda self: _open())
    time_microseconds = property(lambda self: _open())
    unique_constraint_reflection = property(lambda self: _open())
    # SQLite cannot put parentheses around a SELECT inside a UNION, and the
    # suite's "test_schema" is an attached file that neither run provides.
    parens_in_union_contained_select_w_limit_offset = property(lambda self: exclusions.closed())
    parens_in_union_contained_select_wo_limit_offset = property(lambda self: exclusions.closed())
    schemas = property(lambda self: exclusions.closed())
