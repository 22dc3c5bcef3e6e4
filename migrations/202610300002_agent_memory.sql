-- Long-term memory lifecycle and extraction progress.

ALTER TABLE kestrabel_user
    ADD COLUMN agent_memory_extract boolean NOT NULL DEFAULT true;

ALTER TABLE kestrabel_agent_memory
    ADD COLUMN status text NOT NULL DEFAULT 'active',
    ADD COLUMN pinned boolean NOT NULL DEFAULT false,
    ADD COLUMN source text NOT NULL DEFAULT 'user',
    ADD COLUMN source_thread_id bigint,
    ADD CONSTRAINT kestrabel_agent_memory_status_check
        CHECK (status IN ('active', 'candidate', 'rejected')),
    ADD CONSTRAINT kestrabel_agent_memory_source_check
        CHECK (source IN ('user', 'agent', 'extracted', 'legacy')),
    ADD CONSTRAINT kestrabel_agent_memory_source_thread_id_fkey
        FOREIGN KEY (source_thread_id) REFERENCES kestrabel_assistant_thread (id) ON DELETE SET NULL;

CREATE INDEX kestrabel_agent_memory_user_status_pinned_idx
    ON kestrabel_agent_memory (user_id, status, pinned);

ALTER TABLE kestrabel_assistant_thread
    ADD COLUMN memory_extracted_until_message_id bigint;
UPDATE kestrabel_assistant_thread t
   SET memory_extracted_until_message_id = m.max_id
  FROM (SELECT thread_id, max(id) AS max_id
          FROM kestrabel_assistant_message
         GROUP BY thread_id) m
 WHERE m.thread_id = t.id;

UPDATE kestrabel_assistant_thread
   SET operator_memory_snapshot_json = NULL
 WHERE operator_memory_snapshot_json IS NOT NULL;

UPDATE navoq_agent_action
   SET undo_status = 'expired'
 WHERE undo_status = 'available'
   AND tool_name IN ('memory_write', 'memory_update', 'memory_delete');

DROP INDEX IF EXISTS kestrabel_assistant_message_embedding_excerpt_fts_idx;
DO $$
DECLARE r record;
BEGIN
    FOR r IN SELECT schemaname, indexname FROM pg_indexes
              WHERE schemaname = 'public'
                AND tablename = 'kestrabel_assistant_message_embedding'
                AND indexdef ILIKE '%to_tsvector%'
    LOOP
        EXECUTE format('DROP INDEX IF EXISTS %I.%I', r.schemaname, r.indexname);
    END LOOP;
END $$;
