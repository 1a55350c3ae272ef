-- What the duplicate check of an upload needs of each stored statement, kept beside it, so that an
-- upload never reads the owner's other statements again: the fingerprint of its whole text
-- ("whole"), of each file of a multi-file account ("part"), and the ids of those files ("file-id").
-- A statement whose text changes loses its rows; they are written again by the next check.

CREATE TABLE source_prints (
    "source_id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "role" TEXT NOT NULL,
    "value" TEXT NOT NULL,
    PRIMARY KEY ("source_id", "role", "value"),
    FOREIGN KEY ("source_id") REFERENCES sources ("id") ON DELETE CASCADE
);

CREATE INDEX ix_source_prints_owner_value ON source_prints ("owner_sid", "value");

-- The stored rows an upload's ids are looked up in.
CREATE INDEX ix_transactions_owner_external ON transactions ("owner_sid", "external_id");
