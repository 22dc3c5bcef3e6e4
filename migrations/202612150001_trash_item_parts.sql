-- Rows of a trash snapshot that would make its payload too large for one jsonb value: a table
-- whose rows exceed the payload's share keeps its entry in the payload (name, columns, an empty
-- row list, the number of parts and of rows) and its rows here, in parts of bounded size. The
-- parts go with their trash item.

CREATE TABLE kestrabel_kb_trash_item_part (
    trash_item_id  bigint NOT NULL,
    table_name     text NOT NULL,
    part_no        integer NOT NULL,
    row_count      integer NOT NULL,
    byte_count     bigint NOT NULL,
    rows           jsonb NOT NULL,
    CONSTRAINT kestrabel_kb_trash_item_part_pkey PRIMARY KEY (trash_item_id, table_name, part_no),
    CONSTRAINT kestrabel_kb_trash_item_part_trash_item_id_fkey FOREIGN KEY (trash_item_id)
        REFERENCES kestrabel_kb_trash_item (id) ON DELETE CASCADE
);
