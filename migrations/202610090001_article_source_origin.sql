-- Where an imported original came from on the user's machine.

ALTER TABLE kestrabel_kb_article_source
    ADD COLUMN origin_path text,
    ADD COLUMN origin_modified_at timestamptz;
