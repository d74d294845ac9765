-- t_firmware as operators have it: an integer owner column, CHAR digest
-- columns and the owner index on (create_user, id).
--
-- The tests, the demo and the benchmarks create the table from this file
-- and nowhere else; one that needs another shape (text owners, a missing
-- index, a column the tool never reads) creates this one and ALTERs it, so
-- that what it changes is written beside why.
CREATE TABLE t_firmware (
  id BIGINT NOT NULL PRIMARY KEY,
  create_user BIGINT NOT NULL,
  storage_zone VARCHAR(64) NULL,
  bucket_name VARCHAR(128) NULL,
  file_path VARCHAR(512) NULL,
  file_name VARCHAR(255) NULL,
  file_key VARCHAR(128) NULL,
  file_md5 CHAR(32) NULL,
  file_sha1 CHAR(40) NULL,
  file_sha256 CHAR(64) NULL,
  file_sha512 CHAR(128) NULL,
  modify_time DATETIME(3) NOT NULL,
  KEY idx_create_user_id (create_user, id)
) DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;
