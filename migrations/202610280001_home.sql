-- Home page: nickname confirmation, article activity and recap cache.

ALTER TABLE kestrabel_user
    ADD COLUMN nickname_confirmed_at timestamptz;
UPDATE kestrabel_user
   SET nickname_confirmed_at = updated_at
 WHERE nickname <> '我';

CREATE TABLE navoq_article_activity (
    id                 bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_id            bigint      NOT NULL,
    knowledge_base_id  bigint      NOT NULL,
    article_id         bigint      NOT NULL,
    kind               text        NOT NULL,
    started_at         timestamptz NOT NULL DEFAULT now(),
    last_active_at     timestamptz NOT NULL DEFAULT now(),
    active_seconds     integer     NOT NULL DEFAULT 0,
    event_count        integer     NOT NULL DEFAULT 1
);
CREATE INDEX navoq_article_activity_user_started_idx
    ON navoq_article_activity (user_id, started_at);
CREATE INDEX navoq_article_activity_article_kind_last_idx
    ON navoq_article_activity (article_id, kind, last_active_at DESC);

CREATE TABLE navoq_home_recap (
    id             bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_id        bigint      NOT NULL,
    range_kind     text        NOT NULL
        CONSTRAINT navoq_home_recap_range_kind_check
        CHECK (range_kind IN ('today', 'week', 'month', 'day')),
    period_start   date        NOT NULL,
    period_end     date        NOT NULL,
    time_zone      text        NOT NULL,
    input_hash     text        NOT NULL,
    segments_json  jsonb       NOT NULL,
    source         text        NOT NULL
        CONSTRAINT navoq_home_recap_source_check CHECK (source IN ('model', 'template')),
    generated_at   timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT navoq_home_recap_period_key
        UNIQUE (user_id, range_kind, period_start, period_end, time_zone)
);

ALTER TABLE navoq_article_activity
    ADD CONSTRAINT navoq_article_activity_user_id_fkey
        FOREIGN KEY (user_id) REFERENCES kestrabel_user (id) ON DELETE CASCADE,
    ADD CONSTRAINT navoq_article_activity_knowledge_base_id_fkey
        FOREIGN KEY (knowledge_base_id) REFERENCES kestrabel_kb_knowledge_base (id) ON DELETE CASCADE,
    ADD CONSTRAINT navoq_article_activity_article_id_fkey
        FOREIGN KEY (article_id) REFERENCES kestrabel_kb_article (id) ON DELETE CASCADE;
ALTER TABLE navoq_home_recap
    ADD CONSTRAINT navoq_home_recap_user_id_fkey
        FOREIGN KEY (user_id) REFERENCES kestrabel_user (id) ON DELETE CASCADE;
