-- Web clip jobs may wait for extraction without a snapshot.

ALTER TABLE navoq_web_clip_job ALTER COLUMN snapshot_md DROP NOT NULL;
ALTER TABLE navoq_web_clip_job DROP CONSTRAINT navoq_web_clip_job_status_check;
ALTER TABLE navoq_web_clip_job ADD CONSTRAINT navoq_web_clip_job_status_check
    CHECK (status IN ('extracting', 'queued', 'assets', 'organizing', 'saving',
                      'completed', 'failed', 'canceled'));
ALTER TABLE navoq_web_clip_job ADD CONSTRAINT navoq_web_clip_job_snapshot_check
    CHECK (snapshot_md IS NOT NULL OR status IN ('extracting', 'failed', 'canceled'));
