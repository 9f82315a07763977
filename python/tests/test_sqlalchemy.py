"""The SQLAlchemy dialect and pandas over it, against the real server."""

import datetime

import pytest

sqlalchemy = pytest.importorskip("sqlalchemy")
pd = pytest.importorskip("pandas")

from sqlalchemy import (Column, Integer, LargeBinary, MetaData, Float, String, Table,  # noqa: E402
                        create_engine, inspect, select, text)
from sqlalchemy.dialects import registry  # noqa: E402
from sqlalchemy.orm import Session, declarative_base  # noqa: E402

from conftest import PASSWORD  # noqa: E402
from test_driver import VALUES, same  # noqa: E402

# Installed, the package's entry point names the dialect; from the tree, this.
registry.register("vornhold", "vornhold.sqlalchemy", "VornholdDialect")


@pytest.fixture
def engine(server):
    e = create_engine("vornhold://alice:%s@127.0.0.1:%d?timeout=20" % (PASSWORD, server.port))
    yield e
    with e.begin() as c:
        for name in ("sa_values", "sa_people", "frame"):
            c.exec_driver_sql("DROP TABLE IF EXISTS %s" % name)
    e.dispose()


def test_core_round_trips_every_value(engine):
    meta = MetaData()
    t = Table("sa_values", meta, Column("k", Integer, primary_key=True), Column("v", LargeBinary))
    meta.create_all(engine)
    with engine.begin() as c:
        for i, (_, value) in enumerate(VALUES):
            c.execute(text("INSERT INTO sa_values(k, v) VALUES(:k, :v)"), {"k": i, "v": value})
    with engine.connect() as c:
        rows = c.execute(text("SELECT k, v FROM sa_values ORDER BY k")).all()
    assert len(rows) == len(VALUES)
    for (k, got), (name, value) in zip(rows, VALUES):
        assert same(got, value), name


def test_orm_and_reflection(engine):
    Base = declarative_base()

    class Person(Base):
        __tablename__ = "sa_people"
        id = Column(Integer, primary_key=True)
        name = Column(String(40), nullable=False)
        height = Column(Float)
        born = Column(sqlalchemy.Date)
        photo = Column(LargeBinary)

    Base.metadata.create_all(engine)
    with Session(engine) as s:
        s.add_all([Person(name="Ada", height=1.65, born=datetime.date(1815, 12, 10),
                          photo=b"\x00\x03"),
                   Person(name="Bob")])
        s.commit()
        ada = s.execute(select(Person).where(Person.name == "Ada")).scalar_one()
        assert ada.id == 1 and ada.height == 1.65 and ada.born == datetime.date(1815, 12, 10)
        assert ada.photo == b"\x00\x03"
        ada.height = 1.7
        s.delete(s.execute(select(Person).where(Person.name == "Bob")).scalar_one())
        s.commit()
        assert [(p.name, p.height) for p in s.execute(select(Person)).scalars()] == \
            [("Ada", 1.7)]
    inspector = inspect(engine)
    assert "sa_people" in inspector.get_table_names()
    columns = {c["name"]: c for c in inspector.get_columns("sa_people")}
    assert list(columns) == ["id", "name", "height", "born", "photo"]
    assert isinstance(columns["name"]["type"], sqlalchemy.String)
    assert columns["name"]["type"].length == 40 and not columns["name"]["nullable"]
    assert inspector.get_pk_constraint("sa_people")["constrained_columns"] == ["id"]
    reflected = Table("sa_people", MetaData(), autoload_with=engine)
    assert [c.name for c in reflected.columns] == list(columns)


def test_autocommit_isolation_level(engine, server):
    auto = engine.execution_options(isolation_level="AUTOCOMMIT")
    with auto.connect() as c:
        assert c.connection.dbapi_connection.autocommit
        c.exec_driver_sql("CREATE TABLE sa_values(k INTEGER PRIMARY KEY)")
        c.exec_driver_sql("INSERT INTO sa_values VALUES (1)")
        assert not c.connection.dbapi_connection.in_transaction
    with engine.connect() as c:
        assert c.exec_driver_sql("SELECT count(*) FROM sa_values").scalar() == 1


def test_pandas_round_trip_of_a_frame(engine):
    frame = pd.DataFrame({
        "i": [1, -2**63, 2**63 - 1],
        "f": [0.1, 1 / 3, -1e300],
        "s": ["a", "b\r\n\x03c", ""],
        "b": [b"\x00", bytes(range(256)), b""],
    })
    frame.to_sql("frame", engine, index=False)
    back = pd.read_sql("SELECT * FROM frame", engine)
    pd.testing.assert_frame_equal(back, frame)
    assert pd.read_sql(text("SELECT s FROM frame WHERE i = :i"), engine,
                       params={"i": 1})["s"].tolist() == ["a"]
