-- The rows of one statement are found through uq_transactions_source_external, whose leading
-- column is "source_id": the index on "source_id" alone only cost every inserted row a second
-- index write.

DROP INDEX IF EXISTS ix_transactions_source_id;
