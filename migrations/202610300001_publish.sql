-- Published sites and their items.

CREATE TABLE navoq_publish_site (
    id                 bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_id            bigint      NOT NULL,
    knowledge_base_id  bigint      NOT NULL
        CONSTRAINT navoq_publish_site_kb_key UNIQUE,
    server_url         text        NOT NULL,
    remote_site_id     text        NOT NULL,
    last_revision_id   bigint,
    last_published_at  timestamptz,
    created_at         timestamptz NOT NULL DEFAULT now(),
    updated_at         timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE navoq_publish_item (
    site_id                 bigint      NOT NULL
        REFERENCES navoq_publish_site (id) ON DELETE CASCADE,
    article_id              bigint      NOT NULL,
    selected                boolean     NOT NULL DEFAULT true,
    published_content_hash  text,
    published_at            timestamptz,
    created_at              timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT navoq_publish_item_pkey PRIMARY KEY (site_id, article_id)
);

ALTER TABLE navoq_publish_site
    ADD CONSTRAINT navoq_publish_site_user_id_fkey
        FOREIGN KEY (user_id) REFERENCES kestrabel_user (id) ON DELETE CASCADE,
    ADD CONSTRAINT navoq_publish_site_knowledge_base_id_fkey
        FOREIGN KEY (knowledge_base_id) REFERENCES kestrabel_kb_knowledge_base (id) ON DELETE CASCADE;
