-- Memory consolidation bookkeeping.

ALTER TABLE kestrabel_user
    ADD COLUMN agent_memory_sleep_at timestamptz;

ALTER TABLE kestrabel_agent_memory
    ADD COLUMN replaces_memory_ids bigint[] NOT NULL DEFAULT '{}';
