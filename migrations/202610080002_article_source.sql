-- Original files of articles and their located blocks.

CREATE TABLE kestrabel_kb_article_source (
    article_id     bigint NOT NULL,
    user_id        bigint NOT NULL,
    object_key     text NOT NULL,
    file_name      text NOT NULL,
    source_type    text NOT NULL,
    size_bytes     bigint NOT NULL,
    sha256         text NOT NULL,
    page_count     integer NOT NULL DEFAULT 0,
    import_job_id  bigint,
    created_at     timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT kestrabel_kb_article_source_pkey PRIMARY KEY (article_id),
    CONSTRAINT kestrabel_kb_article_source_article_id_fkey FOREIGN KEY (article_id)
        REFERENCES kestrabel_kb_article (id) ON DELETE CASCADE
);
CREATE INDEX kestrabel_kb_article_source_user_idx
    ON kestrabel_kb_article_source (user_id);

CREATE TABLE kestrabel_kb_article_source_block (
    article_id   bigint NOT NULL,
    block_index  integer NOT NULL,
    block_hash   text NOT NULL,
    locator      jsonb NOT NULL,
    CONSTRAINT kestrabel_kb_article_source_block_pkey PRIMARY KEY (article_id, block_index),
    CONSTRAINT kestrabel_kb_article_source_block_article_id_fkey FOREIGN KEY (article_id)
        REFERENCES kestrabel_kb_article_source (article_id) ON DELETE CASCADE
);
CREATE INDEX kestrabel_kb_article_source_block_hash_idx
    ON kestrabel_kb_article_source_block (article_id, block_hash);
