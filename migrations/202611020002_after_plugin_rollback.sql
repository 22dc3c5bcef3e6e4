-- Keeps the highest built-in version at or above every version earlier releases recorded.

SELECT 1;
