-- Web clip jobs; the page address of clipped originals.

ALTER TABLE kestrabel_kb_article_source
    ADD COLUMN source_url text;

CREATE TABLE navoq_web_clip_job (
    id                 bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_id            bigint      NOT NULL,
    knowledge_base_id  bigint      NOT NULL,
    parent_id          bigint,
    idempotency_key    text        NOT NULL,
    url                text        NOT NULL,
    final_url          text        NOT NULL,
    title              text        NOT NULL DEFAULT '',
    meta_json          jsonb       NOT NULL DEFAULT '{}'::jsonb,
    mode               text        NOT NULL
        CONSTRAINT navoq_web_clip_job_mode_check CHECK (mode IN ('note', 'brief', 'clean')),
    snapshot_md        text        NOT NULL,
    prepared_md        text,
    assets_json        jsonb       NOT NULL DEFAULT '[]'::jsonb,
    organized_md       text,
    status             text        NOT NULL DEFAULT 'queued'
        CONSTRAINT navoq_web_clip_job_status_check CHECK (status IN
            ('queued', 'assets', 'organizing', 'saving', 'completed', 'failed', 'canceled')),
    error_msg          text,
    model_ref          text        NOT NULL DEFAULT '',
    article_id         bigint,
    created_at         timestamptz NOT NULL DEFAULT now(),
    updated_at         timestamptz NOT NULL DEFAULT now(),
    finished_at        timestamptz
);
CREATE UNIQUE INDEX navoq_web_clip_job_idempotency_idx
    ON navoq_web_clip_job (user_id, idempotency_key);
CREATE INDEX navoq_web_clip_job_list_idx
    ON navoq_web_clip_job (user_id, knowledge_base_id, created_at DESC);

ALTER TABLE navoq_web_clip_job
    ADD CONSTRAINT navoq_web_clip_job_user_id_fkey
        FOREIGN KEY (user_id) REFERENCES kestrabel_user (id) ON DELETE CASCADE,
    ADD CONSTRAINT navoq_web_clip_job_knowledge_base_id_fkey
        FOREIGN KEY (knowledge_base_id) REFERENCES kestrabel_kb_knowledge_base (id) ON DELETE CASCADE,
    ADD CONSTRAINT navoq_web_clip_job_parent_id_fkey
        FOREIGN KEY (parent_id) REFERENCES kestrabel_kb_node (id) ON DELETE SET NULL,
    ADD CONSTRAINT navoq_web_clip_job_article_id_fkey
        FOREIGN KEY (article_id) REFERENCES kestrabel_kb_article (id) ON DELETE SET NULL;
