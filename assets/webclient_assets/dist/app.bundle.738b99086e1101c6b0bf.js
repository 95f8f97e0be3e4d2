/* Placeholder: the browser client bundle arrives with the browser client. */
