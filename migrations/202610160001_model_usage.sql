-- Model usage records (kept when knowledge bases are deleted).

CREATE TABLE navoq_model_usage (
    id                   bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    category             text        NOT NULL,
    provider_key         text        NOT NULL,
    model                text        NOT NULL,
    knowledge_base_id    bigint,
    input_tokens         bigint      NOT NULL DEFAULT 0,
    output_tokens        bigint      NOT NULL DEFAULT 0,
    cached_input_tokens  bigint      NOT NULL DEFAULT 0,
    created_at           timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX navoq_model_usage_created_at_idx ON navoq_model_usage (created_at);
