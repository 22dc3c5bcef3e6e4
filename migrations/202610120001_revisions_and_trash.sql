-- Article revisions and the trash.

ALTER TABLE kestrabel_kb_article
    ADD COLUMN revision_no integer NOT NULL DEFAULT 1;

CREATE TABLE kestrabel_kb_article_revision (
    id                 bigint GENERATED ALWAYS AS IDENTITY (START WITH 1 INCREMENT BY 1) NOT NULL,
    article_id         bigint NOT NULL,
    user_id            bigint NOT NULL,
    revision_no        integer NOT NULL,
    reason             text NOT NULL,
    title              text NOT NULL,
    content_md         text NOT NULL,
    content_json       text,
    content_meta_json  text,
    source             jsonb,
    source_blocks      jsonb,
    import_job_id      bigint,
    replaced_at        timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT kestrabel_kb_article_revision_pkey PRIMARY KEY (id),
    CONSTRAINT kestrabel_kb_article_revision_number_key UNIQUE (article_id, revision_no),
    CONSTRAINT kestrabel_kb_article_revision_reason_check
        CHECK (reason IN ('update_from_source', 'restore')),
    CONSTRAINT kestrabel_kb_article_revision_article_id_fkey FOREIGN KEY (article_id)
        REFERENCES kestrabel_kb_article (id) ON DELETE CASCADE
);
CREATE INDEX kestrabel_kb_article_revision_user_idx
    ON kestrabel_kb_article_revision (user_id);
CREATE UNIQUE INDEX kestrabel_kb_article_revision_import_job_idx
    ON kestrabel_kb_article_revision (import_job_id) WHERE import_job_id IS NOT NULL;

CREATE TABLE kestrabel_kb_trash_item (
    id                  bigint GENERATED ALWAYS AS IDENTITY (START WITH 1 INCREMENT BY 1) NOT NULL,
    user_id             bigint NOT NULL,
    knowledge_base_id   bigint NOT NULL,
    kind                text NOT NULL,
    title               text NOT NULL,
    original_parent_id  bigint,
    original_path       text NOT NULL DEFAULT '',
    article_count       integer NOT NULL DEFAULT 0,
    node_count          integer NOT NULL DEFAULT 0,
    payload             jsonb NOT NULL,
    object_keys         text[] NOT NULL DEFAULT '{}',
    deleted_at          timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT kestrabel_kb_trash_item_pkey PRIMARY KEY (id),
    CONSTRAINT kestrabel_kb_trash_item_kind_check CHECK (kind IN ('article', 'folder')),
    CONSTRAINT kestrabel_kb_trash_item_user_id_fkey FOREIGN KEY (user_id)
        REFERENCES kestrabel_user (id) ON DELETE CASCADE,
    CONSTRAINT kestrabel_kb_trash_item_knowledge_base_id_fkey FOREIGN KEY (knowledge_base_id)
        REFERENCES kestrabel_kb_knowledge_base (id) ON DELETE CASCADE
);
CREATE INDEX kestrabel_kb_trash_item_user_idx
    ON kestrabel_kb_trash_item (user_id, deleted_at DESC);
