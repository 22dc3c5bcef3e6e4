-- Structured extraction templates and results.

CREATE TABLE navoq_extract_template (
    id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_id      bigint      NOT NULL,
    name         text        NOT NULL,
    schema_json  jsonb       NOT NULL,
    created_at   timestamptz NOT NULL DEFAULT now(),
    updated_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX navoq_extract_template_user_idx
    ON navoq_extract_template (user_id, updated_at DESC);

CREATE TABLE navoq_extract_result (
    article_id     bigint      PRIMARY KEY,
    user_id        bigint      NOT NULL,
    template_name  text        NOT NULL DEFAULT '',
    schema_json    jsonb       NOT NULL,
    fields_json    jsonb       NOT NULL,
    content_hash   text        NOT NULL,
    model          text        NOT NULL DEFAULT '',
    accepted_at    timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX navoq_extract_result_user_idx ON navoq_extract_result (user_id);

ALTER TABLE navoq_extract_template
    ADD CONSTRAINT navoq_extract_template_user_id_fkey
        FOREIGN KEY (user_id) REFERENCES kestrabel_user (id) ON DELETE CASCADE;
ALTER TABLE navoq_extract_result
    ADD CONSTRAINT navoq_extract_result_article_id_fkey
        FOREIGN KEY (article_id) REFERENCES kestrabel_kb_article (id) ON DELETE CASCADE;
